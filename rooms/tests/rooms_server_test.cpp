// The room service in-process with a clock the test moves, against a real relay binary; and
// the binary serving HTTPS.
#include "rooms_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "protocol.h"
#include "tls_files.h"
#include "udp_peer.h"

namespace talvora::rooms {
namespace {

#if !defined(TALVORA_ROOMS_BINARY) || !defined(TALVORA_RELAY_BINARY)
TEST(RoomsServer, NeedsTheRelayBinary) {
  GTEST_SKIP() << "talvora-relay is not built";
}
#else

using testing::ChildProcess;
using testing::UdpPeer;
using namespace std::chrono_literals;

std::vector<std::uint8_t> audio_datagram(std::uint32_t room) {
  // The extra 4 bytes are the payload, and the same 4 is passed on as the length in the audio
  // header.
  std::vector<std::uint8_t> datagram(protocol::kRelayHeaderSize + protocol::kAudioHeaderSize + 4);
  protocol::write_audio_relay_header(datagram.data(), room);
  protocol::write_audio_header(datagram.data() + protocol::kRelayHeaderSize, 1, 2, 4);
  return datagram;
}

TEST(RoomsServer, RoomsExpireOnTheServiceClockAndTheRelayStopsForwarding) {
  // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so anything
  // from 0 up is good.
  ASSERT_GE(sodium_init(), 0);
  ChildProcess relay(TALVORA_RELAY_BINARY, {"--listen", "127.0.0.1:0"});
  const auto relay_port = relay.wait_for(R"(listening on 127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(relay_port) << relay.output();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(*relay_port));

  auto options = parse_options({"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:" + *relay_port});
  ASSERT_TRUE(options.ok()) << options.error().message;
  auto link = ControlRelayLink::connect({options->relays[0].control}, relay::ControlKey{});
  ASSERT_TRUE(link.ok()) << link.error().message;
  SodiumRandomSource random;
  // The service reads this clock, so twelve hours pass in an instant. The relay is a separate
  // process and does not see it; it stops forwarding only when the service closes the room.
  ManualTimeSource clock;
  auto server = RoomsServer::start(*options, **link, random, clock);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::thread serving([&] { (*server)->serve(); });

  httplib::Client http("127.0.0.1", (*server)->port());
  auto create = [&] {
    auto answer = http.Post("/rooms");
    EXPECT_TRUE(answer && answer->status == 201);
    return answer ? nlohmann::json::parse(answer->body) : nlohmann::json{};
  };
  auto status_of = [&](const nlohmann::json& grant) {
    auto answer = http.Get("/rooms/" + grant.at("code").get<std::string>() + "/status");
    return answer ? answer->status : -1;
  };
  const nlohmann::json waiting = create();
  const nlohmann::json playing = create();
  ASSERT_EQ(http.Post("/rooms/" + playing.at("code").get<std::string>() + "/join")->status, 200);

  // Two members in the joined room exchange datagrams until it ends.
  const auto room = playing.at("room_id").get<std::uint32_t>();
  UdpPeer first(port);
  UdpPeer second(port);
  // Answers whether audio still gets from one member to the other. Old datagrams are drained first
  // so they cannot count, and both members join again before each try, so silence is not due to a
  // missing join.
  auto forwards = [&] {
    second.drain();
    first.send(protocol::build_join(room));
    second.send(protocol::build_join(room));
    first.send(audio_datagram(room));
    return second.receive(300ms).has_value();
  };
  EXPECT_TRUE(forwards());

  // One second short of the limit the room is still there; the next step lands exactly on five
  // minutes, where it is gone.
  clock.advance(5min - 1s);
  EXPECT_EQ(status_of(waiting), 200);
  clock.advance(1s);
  EXPECT_EQ(status_of(waiting), 404) << "an unjoined room ends after five minutes";
  EXPECT_EQ(status_of(playing), 200);

  // Five minutes have already passed, so this brings the total to 12h - 1s. The sweep that follows
  // must leave the joined room alone.
  clock.advance(12h - 5min - 1s);
  (*server)->service().maintain();
  EXPECT_EQ(status_of(playing), 200);
  EXPECT_TRUE(forwards());
  clock.advance(1s);
  EXPECT_EQ(status_of(playing), 404) << "every room ends after twelve hours";
  // The sweep closes the relay room (the service's own thread may already have done so).
  (*server)->service().maintain();
  // A lookup only hides an overdue room. The count reaches zero, and the relay stops forwarding,
  // because the sweep really ended it.
  EXPECT_EQ((*server)->service().live_rooms(), 0u);
  EXPECT_FALSE(forwards());

  (*server)->stop();
  // serve must have been told to stop before this, or the join would never return. Destroying a
  // std::thread that was not joined would end the process.
  serving.join();
}

TEST(RoomsServer, ServesHttpsWithTheGivenCertificate) {
  testing::TlsFiles tls;
  ChildProcess rooms(TALVORA_ROOMS_BINARY,
                     {"--listen", "127.0.0.1:0", "--cert", tls.cert, "--key", tls.key});
  const auto port = rooms.wait_for(R"(listening on https://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port) << rooms.output();
  httplib::SSLClient https("127.0.0.1", std::stoi(*port));
  // The test checks that TLS is served, not who signed the certificate, so the client accepts one
  // that no known authority vouches for.
  https.enable_server_certificate_verification(false);
  auto health = https.Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);

  // Plain HTTP on the TLS port gets nowhere.
  httplib::Client plain("127.0.0.1", std::stoi(*port));
  plain.set_read_timeout(2);
  auto refused = plain.Get("/health");
  // Either no answer or any status but 200 will do, since the way a TLS port turns away plain text
  // is not fixed.
  EXPECT_TRUE(!refused || refused->status != 200);

  // Certificate and key are swapped, so loading them must fail at start-up with exit status 1,
  // unlike the 2 given for a refused plain HTTP address.
  ChildProcess broken(TALVORA_ROOMS_BINARY,
                      {"--listen", "127.0.0.1:0", "--cert", tls.key, "--key", tls.cert});
  EXPECT_EQ(broken.wait_exit(), 1);
  EXPECT_NE(broken.output().find("cannot load the TLS certificate"), std::string::npos)
      << broken.output();
}

#endif

}  // namespace
}  // namespace talvora::rooms
