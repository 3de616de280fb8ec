/*
 * Encodes float stereo as 24-bit FLAC through libFLAC, which writes, seeks and tells by way of the
 * callbacks here. create() opens the file and starts the encoder, write() converts and encodes,
 * and finish() completes the stream and closes the file. The callbacks leave the first write error
 * in the Sink, where failure() finds it.
 */
#include "flac_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace talvora::recording {
namespace {

constexpr unsigned kBitsPerSample = 24;
// 2^23 - 1 = 8388607, so that 1.0 and -1.0 both fit a signed 24-bit sample.
constexpr double kFullScale = (1 << (kBitsPerSample - 1)) - 1;

std::FILE* open_new(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"wb+");
#else
  return std::fopen(path.c_str(), "wb+");
#endif
}

// Takes 64-bit offsets, because the long of plain fseek has 32 bits on Windows and ends at 2 GB.
int seek_to(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
  return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

std::int64_t position_of(std::FILE* file) {
#ifdef _WIN32
  return ::_ftelli64(file);
#else
  return ::ftello(file);
#endif
}

FLAC__StreamEncoderWriteStatus write_bytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                           size_t bytes, uint32_t, uint32_t, void* client) {
  auto& sink = *static_cast<FlacFile::Sink*>(client);
  if (std::fwrite(buffer, 1, bytes, sink.file) != bytes) {
    // Keeps the first error only. EIO stands in when errno is unset, because failure() reads 0 as
    // no failed write.
    if (sink.write_error == 0) sink.write_error = errno != 0 ? errno : EIO;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_bytes(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                         void* client) {
  return seek_to(static_cast<FlacFile::Sink*>(client)->file, offset) == 0
             ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
             : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus tell_bytes(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                         void* client) {
  const std::int64_t position = position_of(static_cast<FlacFile::Sink*>(client)->file);
  if (position < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
  *offset = static_cast<FLAC__uint64>(position);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace

Result<std::unique_ptr<FlacFile>> FlacFile::create(const std::filesystem::path& path,
                                                   std::uint32_t rate) {
  std::error_code exists_error;
  // Must come before the open, whose mode "wb+" would empty an existing file. If the check itself
  // fails it yields false, and the open reports the trouble.
  if (std::filesystem::exists(path, exists_error)) {
    return Error{"the file already exists"};
  }
  errno = 0;
  std::FILE* file = open_new(path);
  if (file == nullptr) {
    const int code = errno != 0 ? errno : EACCES;
    return Error::os(std::strerror(code), code);
  }
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  if (encoder == nullptr) {
    std::fclose(file);
    return Error{"out of memory"};
  }
  // From here the FlacFile owns both the file and the encoder, so the early return below releases
  // them through the destructor.
  std::unique_ptr<FlacFile> flac(new FlacFile(file, encoder));
  FLAC__stream_encoder_set_channels(encoder, 2);
  FLAC__stream_encoder_set_bits_per_sample(encoder, kBitsPerSample);
  FLAC__stream_encoder_set_sample_rate(encoder, rate);
  FLAC__stream_encoder_set_compression_level(encoder, 5);
  // The settings above have to precede this call, as libFLAC refuses them afterwards. The
  // callbacks keep the address of sink_, which stays valid when the unique_ptr is moved because
  // the object itself does not move.
  const auto status = FLAC__stream_encoder_init_stream(encoder, write_bytes, seek_bytes, tell_bytes,
                                                       nullptr, &flac->sink_);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) return flac->failure("FLAC init");
  return flac;
}

FlacFile::FlacFile(std::FILE* file, FLAC__StreamEncoder* encoder)
    : sink_{file}, encoder_(encoder) {}

FlacFile::~FlacFile() {
  if (!finished_) (void)finish();
  FLAC__stream_encoder_delete(encoder_);
}

Error FlacFile::failure(const char* what) const {
  // The system's error, such as a full disk, says more than the encoder's state, which only tells
  // that a callback failed.
  if (sink_.write_error != 0) {
    return Error::os(std::strerror(sink_.write_error), sink_.write_error);
  }
  return Error{std::string(what) + ": " +
               FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder_)]};
}

Result<void> FlacFile::write(const float* interleaved, std::uint32_t frames) {
  // Counts samples, two a frame, while the encoder below is given frames. The buffer keeps its
  // capacity between calls.
  converted_.resize(2 * std::size_t{frames});
  for (std::size_t i = 0; i < converted_.size(); ++i) {
    // Clamped before scaling: 1.5 becomes 1.0 and so 8388607, and 0.5 gives 4194303.5, which
    // rounds to 4194304.
    const double sample = std::clamp(static_cast<double>(interleaved[i]), -1.0, 1.0);
    converted_[i] = static_cast<std::int32_t>(std::lround(sample * kFullScale));
  }
  if (!FLAC__stream_encoder_process_interleaved(encoder_, converted_.data(), frames)) {
    return failure("FLAC encode");
  }
  frames_ += frames;
  return {};
}

// Covers only what the encoder has already passed to write_bytes(); samples in its unfinished
// block stay in memory.
Result<void> FlacFile::flush() {
  if (std::fflush(sink_.file) != 0) {
    const int code = errno != 0 ? errno : EIO;
    return Error::os(std::strerror(code), code);
  }
  return {};
}

Result<void> FlacFile::finish() {
  if (finished_) return {};
  // Set before anything can fail, so that the destructor or a second call never closes the file
  // again.
  finished_ = true;
  // Needs the file still open: the last block and the final header go out through the callbacks.
  const bool encoded = FLAC__stream_encoder_finish(encoder_);
  Result<void> result;
  if (!encoded) result = failure("FLAC finish");
  errno = 0;
  // The file is closed even after an encoder error, but that earlier error is the one returned.
  if (std::fclose(sink_.file) != 0 && result) {
    const int code = errno != 0 ? errno : EIO;
    result = Error::os(std::strerror(code), code);
  }
  sink_.file = nullptr;
  return result;
}

}  // namespace talvora::recording
