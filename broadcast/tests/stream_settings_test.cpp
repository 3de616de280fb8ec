#include <gtest/gtest.h>

#include "icecast_link.h"
#include "stream_encoder.h"

namespace talvora::broadcast {
namespace {

EncoderSettings encoding(StreamFormat format, std::uint32_t bitrate_kbps) {
  EncoderSettings settings;
  settings.format = format;
  settings.bitrate_kbps = bitrate_kbps;
  return settings;
}

TEST(ServerUrl, ReadsHostPortAndTransport) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    bool tls;
  };
  const Case cases[] = {
      {"http://radio.example.org:8000", "radio.example.org", 8000, false},
      {"http://radio.example.org:8000/", "radio.example.org", 8000, false},
      {"https://radio.example.org", "radio.example.org", 443, true},
      {"127.0.0.1:8123", "127.0.0.1", 8123, false},
      {"radio.example.org", "radio.example.org", 8000, false},
  };
  for (const Case& c : cases) {
    const auto address = parse_server_url(c.url);
    ASSERT_TRUE(address) << c.url << ": " << address.error().message;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->tls, c.tls) << c.url;
  }
}

TEST(ServerUrl, RefusesWhatItCannotConnectTo) {
  for (const char* url :
       {"ftp://radio.example.org", "http://radio.example.org/live.mp3",
        "http://source:secret@radio.example.org", "http://:8000", "http://radio.example.org:0",
        "http://radio.example.org:99999", "http://radio.example.org:80x", ""}) {
    EXPECT_FALSE(parse_server_url(url)) << url;
  }
}

TEST(StreamEncoder, EncodesBothFormatsAndRefusesABitrateOutOfRange) {
  std::vector<float> silence(2 * 4800, 0.0f);
  for (const StreamFormat format : {StreamFormat::ogg_opus, StreamFormat::mp3}) {
    auto encoder = make_encoder(encoding(format, 128));
    ASSERT_TRUE(encoder) << format_name(format);
    std::string out;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*encoder)->encode(silence.data(), 4800, out));
    ASSERT_TRUE((*encoder)->finish(out));
    // An Ogg stream starts with its capture pattern, an MP3 stream with a frame's sync bits.
    if (format == StreamFormat::ogg_opus) {
      EXPECT_EQ(out.substr(0, 4), "OggS");
    } else {
      ASSERT_GE(out.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xFF);
      EXPECT_EQ(static_cast<unsigned char>(out[1]) & 0xE0, 0xE0);
    }
    EXPECT_FALSE(make_encoder(encoding(format, 8)));
    EXPECT_FALSE(make_encoder(encoding(format, 640)));
  }
}

// A broadcast stopped before its first block finishes an encoder that never had a sample.
TEST(StreamEncoder, FinishesWithoutAnySample) {
  for (const StreamFormat format : {StreamFormat::ogg_opus, StreamFormat::mp3}) {
    auto encoder = make_encoder(encoding(format, 128));
    ASSERT_TRUE(encoder) << format_name(format);
    std::string out;
    EXPECT_TRUE((*encoder)->finish(out)) << format_name(format);
  }
}

}  // namespace
}  // namespace talvora::broadcast
