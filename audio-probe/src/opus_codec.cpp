/*
 * Wraps libopus encoder and decoder states in move-only owners. create() is the way to get one,
 * and it returns either a working state or the libopus error code. The codec calls pass libopus's
 * result straight back, so callers must check for negative values. Each state carries history from
 * call to call, so one object serves one stream, in packet order.
 */
#include "opus_codec.h"

#include <opus.h>

#include <utility>

#include "link_frame.h"

namespace talvora {

Result<LinkEncoder> LinkEncoder::create() {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kLinkSampleRate, kLinkChannels,
                                             OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    // Carries the libopus code along, which opus_error_message() can turn into text.
    return Error{kErrorEncoderInit, error};
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(1));
  opus_encoder_ctl(encoder, OPUS_SET_DTX(0));
  return LinkEncoder(encoder);
}

// The source is left with null, so its destructor frees nothing and the state has one owner. A
// moved-from object must not encode.
LinkEncoder::LinkEncoder(LinkEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)) {}

LinkEncoder& LinkEncoder::operator=(LinkEncoder&& other) noexcept {
  // Without this test a self-move would destroy the state and then keep the dangling pointer.
  if (this != &other) {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
  }
  return *this;
}

LinkEncoder::~LinkEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

// libopus counts samples per channel, so it is given 480 although frame_values holds 960 values.
int LinkEncoder::encode(const float* frame_values, std::span<std::uint8_t> out) {
  return opus_encode_float(encoder_, frame_values, static_cast<int>(kLinkFrameFrames), out.data(),
                           static_cast<opus_int32>(out.size()));
}

Result<LinkDecoder> LinkDecoder::create() {
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(kLinkSampleRate, kLinkChannels, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return Error{kErrorDecoderInit, error};
  }
  return LinkDecoder(decoder);
}

LinkDecoder::LinkDecoder(LinkDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)) {}

LinkDecoder& LinkDecoder::operator=(LinkDecoder&& other) noexcept {
  if (this != &other) {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = std::exchange(other.decoder_, nullptr);
  }
  return *this;
}

LinkDecoder::~LinkDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

// `out` needs room for 2 * max_frames values, since the limit counts samples per channel.
int LinkDecoder::decode(std::span<const std::uint8_t> packet, float* out, int max_frames) {
  return opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), out,
                           max_frames, 0);
}

// The final 1 asks for the redundant copy of the frame before next_packet. This call therefore
// comes before the normal decode() of the same packet, which is still needed for that packet's own
// audio.
int LinkDecoder::decode_fec(std::span<const std::uint8_t> next_packet, float* out) {
  return opus_decode_float(decoder_, next_packet.data(),
                           static_cast<opus_int32>(next_packet.size()), out,
                           static_cast<int>(kLinkFrameFrames), 1);
}

// A null packet of length 0 tells libopus that the frame is lost, and it extrapolates from the
// decoder's state. The frame size sets how much time is filled, here 10 ms.
int LinkDecoder::conceal(float* out) {
  return opus_decode_float(decoder_, nullptr, 0, out, static_cast<int>(kLinkFrameFrames), 0);
}

const char* opus_error_message(int code) {
  return opus_strerror(code);
}

}  // namespace talvora
