/*
 * Turns interleaved stereo floats into a continuous Ogg Opus or MP3 byte stream through libopusenc
 * or LAME. make_encoder() checks the bitrate, opens the encoder for the format and returns it
 * ready for encode() calls, ended by one finish(). Both encoders append to the caller's string and
 * may hold audio back inside the library, so a call can add no bytes and finish() is needed for
 * the rest. An encoder carries one stream from its start to its end; a new stream needs a new one.
 */
#include "stream_encoder.h"

#include <lame/lame.h>
#include <opus/opusenc.h>

#include <vector>

namespace talvora::broadcast {
namespace {

class OpusEncoder final : public StreamEncoder {
 public:
  // Either pointer may still be null here, as open() can return part way through and leave the
  // clean-up to this.
  ~OpusEncoder() override {
    if (encoder_ != nullptr) ope_encoder_destroy(encoder_);
    if (comments_ != nullptr) ope_comments_destroy(comments_);
  }

  Result<void> open(const EncoderSettings& settings) {
    comments_ = ope_comments_create();
    if (comments_ == nullptr) return Error{"the Opus encoder could not be made"};
    if (!settings.title.empty()) ope_comments_add(comments_, "TITLE", settings.title.c_str());
    if (!settings.artist.empty()) ope_comments_add(comments_, "ARTIST", settings.artist.c_str());
    const OpusEncCallbacks callbacks{&OpusEncoder::write_page, &OpusEncoder::close_stream};
    int error = OPE_OK;
    // The address of this object is kept by libopusenc and comes back in write_page(), so the
    // object must not move; make_encoder() holds it through a unique_ptr.
    encoder_ = ope_encoder_create_callbacks(&callbacks, this, comments_,
                                            static_cast<opus_int32>(settings.rate), 2, 0, &error);
    if (encoder_ == nullptr) {
      return Error{std::string("the Opus encoder could not be made: ") + ope_strerror(error)};
    }
    if (const int set = ope_encoder_ctl(
            encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(settings.bitrate_kbps * 1000)));
        set != OPE_OK) {
      return Error{std::string("the Opus bitrate was refused: ") + ope_strerror(set)};
    }
    // Live: the encoder holds back 100 ms at most (its default is 2 s of look-ahead, for files),
    // and a page goes out at least every 100 ms.
    if (ope_encoder_ctl(encoder_, OPE_SET_DECISION_DELAY(4800)) != OPE_OK ||
        ope_encoder_ctl(encoder_, OPE_SET_MUXING_DELAY(4800)) != OPE_OK) {
      return Error{"the Opus encoder refused its live settings"};
    }
    return {};
  }

  // The library hands over finished pages through write_page() during the call, so out_ points at
  // the caller's string only until it returns.
  Result<void> encode(const float* interleaved, std::uint32_t frames, std::string& out) override {
    out_ = &out;
    const int written = ope_encoder_write_float(encoder_, interleaved, static_cast<int>(frames));
    out_ = nullptr;
    // Set before the error test, so it records that samples were given even when the write failed;
    // finish() drains only once it is set.
    if (frames > 0) has_audio_ = true;
    if (written != OPE_OK)
      return Error{std::string("Opus encoding failed: ") + ope_strerror(written)};
    return {};
  }

  Result<void> finish(std::string& out) override {
    // libopusenc aborts the process (an assertion) when a stream that never had a sample is
    // drained: a broadcast stopped before its first block. There is nothing to send then.
    if (!has_audio_) return {};
    out_ = &out;
    const int drained = ope_encoder_drain(encoder_);
    out_ = nullptr;
    if (drained != OPE_OK)
      return Error{std::string("Opus encoding failed: ") + ope_strerror(drained)};
    return {};
  }

 private:
  // A nonzero return tells libopusenc that the page was not taken, which covers a page arriving
  // while no call has set out_.
  static int write_page(void* user, const unsigned char* data, opus_int32 length) {
    auto* self = static_cast<OpusEncoder*>(user);
    if (self->out_ == nullptr) return 1;
    self->out_->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    return 0;
  }
  static int close_stream(void*) { return 0; }

  OggOpusComments* comments_ = nullptr;
  OggOpusEnc* encoder_ = nullptr;
  std::string* out_ = nullptr;  // where pages go during a call
  bool has_audio_ = false;
};

class Mp3Encoder final : public StreamEncoder {
 public:
  ~Mp3Encoder() override {
    if (lame_ != nullptr) lame_close(lame_);
  }

  Result<void> open(const EncoderSettings& settings) {
    lame_ = lame_init();
    if (lame_ == nullptr) return Error{"the MP3 encoder could not be made"};
    // Equal rates keep LAME from resampling, which it may otherwise choose for a low bitrate.
    lame_set_in_samplerate(lame_, static_cast<int>(settings.rate));
    lame_set_out_samplerate(lame_, static_cast<int>(settings.rate));
    lame_set_num_channels(lame_, 2);
    lame_set_brate(lame_, static_cast<int>(settings.bitrate_kbps));
    lame_set_quality(lame_, 5);
    if (lame_init_params(lame_) < 0) return Error{"the MP3 encoder refused its settings"};
    return {};
  }

  // 960 frames get a buffer of 960 * 5 / 4 + 7200 = 8,400 bytes. The result may be 0 bytes, as an
  // MP3 frame at 48 kHz needs 1,152 samples and LAME keeps the remainder.
  Result<void> encode(const float* interleaved, std::uint32_t frames, std::string& out) override {
    // LAME's own bound for the worst case.
    buffer_.resize(frames * 5 / 4 + 7200);
    const int written =
        lame_encode_buffer_interleaved_ieee_float(lame_, interleaved, static_cast<int>(frames),
                                                  buffer_.data(), static_cast<int>(buffer_.size()));
    if (written < 0) return Error{"MP3 encoding failed (" + std::to_string(written) + ")"};
    out.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::size_t>(written));
    return {};
  }

  Result<void> finish(std::string& out) override {
    // Enough for LAME's flush, which asks for 7,200 bytes at least.
    buffer_.resize(7200);
    const int written = lame_encode_flush(lame_, buffer_.data(), static_cast<int>(buffer_.size()));
    if (written < 0) return Error{"MP3 encoding failed (" + std::to_string(written) + ")"};
    out.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::size_t>(written));
    return {};
  }

 private:
  lame_global_flags* lame_ = nullptr;
  std::vector<unsigned char> buffer_;
};

}  // namespace

// Matches exactly: "Opus" or an empty text gives no format.
std::optional<StreamFormat> parse_format(std::string_view text) {
  if (text == "opus") return StreamFormat::ogg_opus;
  if (text == "mp3") return StreamFormat::mp3;
  return std::nullopt;
}

// Gives back the words parse_format() takes.
const char* format_name(StreamFormat format) {
  return format == StreamFormat::mp3 ? "mp3" : "opus";
}

// Both bitrate limits are themselves allowed. If open() fails, the unique_ptr destroys the
// half-made encoder on return.
Result<std::unique_ptr<StreamEncoder>> make_encoder(const EncoderSettings& settings) {
  if (settings.bitrate_kbps < kLeastBitrate || settings.bitrate_kbps > kMostBitrate) {
    return Error{"the bitrate must be from " + std::to_string(kLeastBitrate) + " to " +
                 std::to_string(kMostBitrate) + " kbit/s"};
  }
  if (settings.format == StreamFormat::mp3) {
    auto encoder = std::make_unique<Mp3Encoder>();
    if (auto opened = encoder->open(settings); !opened) return opened.error();
    return std::unique_ptr<StreamEncoder>(std::move(encoder));
  }
  auto encoder = std::make_unique<OpusEncoder>();
  if (auto opened = encoder->open(settings); !opened) return opened.error();
  return std::unique_ptr<StreamEncoder>(std::move(encoder));
}

}  // namespace talvora::broadcast
