// Reads a FLAC file back for a test: the left channel as floats. Include only where libFLAC is
// linked (the recording library brings it).
#pragma once

#include <FLAC/stream_decoder.h>

#include <filesystem>
#include <vector>

namespace talvora::test_support {

// Empty when the file does not decode to its end.
inline std::vector<float> decode_flac_left(const std::filesystem::path& path) {
  struct Collected {
    std::vector<float> left;
    bool failed = false;
  } collected;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  const auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                        const FLAC__int32* const buffer[], void* client) {
    auto& out = *static_cast<Collected*>(client);
    const double scale = 1 << (frame->header.bits_per_sample - 1);
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
      out.left.push_back(static_cast<float>(buffer[0][i] / scale));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<Collected*>(client)->failed = true;
  };
  const bool opened =
      FLAC__stream_decoder_init_file(decoder, path.string().c_str(), write, nullptr, error,
                                     &collected) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  const bool read = opened && FLAC__stream_decoder_process_until_end_of_stream(decoder);
  FLAC__stream_decoder_delete(decoder);
  if (!read) collected.left.clear();
  return collected.left;
}

}  // namespace talvora::test_support
