// A FLAC file being written: 48 kHz stereo, 24 bits, from float samples (clipped at full scale).
//
// libFLAC writes through our callbacks into a stdio file, so the file's name may hold any
// character on every system. flush() pushes what the encoder has produced to the disk: a program
// that dies between flushes loses only what came after the last one, and a decoder reads the rest
// (the stream header says "length unknown" until finish() writes the real one).
#pragma once

#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "result.h"

namespace talvora::recording {

class FlacFile {
 public:
  // Creates the file (never over an existing one) and writes the stream header.
  static Result<std::unique_ptr<FlacFile>> create(const std::filesystem::path& path,
                                                  std::uint32_t rate = 48000);
  ~FlacFile();
  FlacFile(const FlacFile&) = delete;
  FlacFile& operator=(const FlacFile&) = delete;

  Result<void> write(const float* interleaved, std::uint32_t frames);
  Result<void> flush();
  // Encodes what the encoder still holds, writes the final header and closes the file.
  Result<void> finish();

  std::uint64_t frames_written() const { return frames_; }

  // What libFLAC's callbacks reach: the file, and errno of the first write that failed.
  struct Sink {
    std::FILE* file = nullptr;
    int write_error = 0;
  };

 private:
  FlacFile(std::FILE* file, FLAC__StreamEncoder* encoder);
  Error failure(const char* what) const;

  Sink sink_;
  FLAC__StreamEncoder* encoder_;
  std::vector<std::int32_t> converted_;
  std::uint64_t frames_ = 0;
  bool finished_ = false;
};

}  // namespace talvora::recording
