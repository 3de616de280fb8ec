// Every parser of link and control datagrams on arbitrary bytes: none may read out of bounds,
// and what they accept must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control_message.h"
#include "protocol.h"

using namespace talvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto relayed = protocol::parse_relay_datagram(bytes)) {
    // The body lies inside the datagram, right after the header.
    if (relayed->body.data() != data + protocol::kRelayHeaderSize ||
        relayed->body.size() != size - protocol::kRelayHeaderSize) {
      std::abort();
    }
  }
  const protocol::Delivered delivered = protocol::classify_delivered(bytes);
  if (delivered.type == protocol::Delivered::Type::audio &&
      (delivered.opus.data() < data ||
       delivered.opus.data() + delivered.opus.size() > data + size ||
       delivered.opus.size() != delivered.audio.payload_len)) {
    std::abort();
  }
  (void)protocol::parse_ping_body(bytes);
  (void)protocol::parse_pong_body(bytes);
  (void)protocol::parse_audio_header(bytes);
  if (const auto message = relay::parse_control_datagram(bytes)) {
    // A parsed message builds back to the same signed bytes.
    const relay::ControlDatagram rebuilt = relay::build_control_datagram(*message, {});
    for (std::size_t i = 0; i < relay::kControlSignedSize; ++i) {
      if (rebuilt[i] != data[i]) std::abort();
    }
  }
  return 0;
}
