// Two talvora-cli sessions through a running relay over a bad network (a lossy proxy in front of
// the relay: 5 % loss, 20 ms delay with 20 ms jitter, reordering, duplicates), with real audio on
// the private PulseAudio daemon. Audio keeps playing, concealment fills the gaps, and each
// receiver's counters are exactly what the sequence rules make of the datagrams it was handed.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "../../audio-probe/tests/two_session_rig.h"
#include "protocol.h"
#include "sequence_step.h"
#include "test_support/lossy_udp_proxy.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::LossyUdpProxy;

// What a receiver was handed, and what the sequence rules make of it.
struct Followed {
  std::uint64_t audio = 0;       // audio datagrams handed over
  std::uint64_t duplicates = 0;  // a number seen before
  std::uint64_t late = 0;        // first seen after a higher number
  std::uint64_t missing = 0;     // never seen, between the first and last number
  std::uint64_t normal = 0;
  std::uint64_t fec = 0;
  std::uint64_t concealed = 0;
  std::uint64_t refused = 0;  // dropped by the sequence step
};

Followed follow(const std::vector<LossyUdpProxy::Bytes>& delivered) {
  Followed result;
  SequenceStep step;
  std::set<std::uint32_t> seen;
  std::optional<std::uint32_t> highest;
  for (const auto& bytes : delivered) {
    const auto datagram = protocol::classify_delivered(bytes);
    if (datagram.type != protocol::Delivered::Type::audio) continue;
    const std::uint32_t seq = datagram.audio.seq;
    ++result.audio;
    if (!seen.insert(seq).second) {
      ++result.duplicates;
    } else if (highest && seq < *highest) {
      ++result.late;
    }
    highest = std::max(highest.value_or(seq), seq);
    const SequenceAction action = step.on_packet(seq);
    result.normal += action.decode;
    result.fec += action.counted_fec;
    result.concealed += action.counted_concealed;
    result.refused += !action.decode;
  }
  if (!seen.empty()) result.missing = *seen.rbegin() - *seen.begin() + 1 - seen.size();
  return result;
}

json stats(testing::CliSession& session) {
  return session.call("get_stats")["ok"];
}

std::uint64_t decoded(const json& stats) {
  return stats.value("rx_frames", 0ull) + stats.value("fec", 0ull) + stats.value("plc", 0ull);
}

TEST(LossySessionOnPulseAudio, AudioKeepsPlayingAndCountersFollowTheSequenceRules) {
  auto& daemon = testing::PulseDaemon::instance();
  ASSERT_TRUE(daemon.running());
  const auto folder = daemon.folder();

  const auto tone = testing::make_tone(folder, 440, 60.0, 0.5);
  const auto rekordbox_binary = testing::player_named(folder, "rekordbox.exe");
  testing::ChildProcess rekordbox(rekordbox_binary.string(),
                                  testing::play_arguments("rekordbox.exe", "fallback_null", tone));

  testing::RelayProcess relay(folder);
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  constexpr std::uint32_t kRoom = 5150;
  ASSERT_TRUE(relay.open_room(kRoom));
  LossyUdpProxy network(relay.port(), test_support::Impairment{});
  const std::string through_network = "127.0.0.1:" + std::to_string(network.port());

  testing::CliSession partner(folder, "lossy-partner");
  testing::CliSession dj(folder, "lossy-dj");
  ASSERT_EQ(partner.call("check_status")["ok"]["rekordbox_pid"], rekordbox.pid())
      << "another process called rekordbox runs on this machine";
  const auto start = [&](testing::CliSession& session, const std::string& device) {
    return session.call("start_b2b",
                        {{"relay", through_network}, {"room", kRoom}, {"device", device}});
  };
  // The proxy tells the sessions apart by the order they first reach it.
  ASSERT_TRUE(start(partner, "DDJ-FLX4 Speakers").contains("ok"));
  for (int i = 0; i < 100 && network.client_ports().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(network.client_ports().size(), 1u);
  const std::uint16_t partner_port = network.client_ports().front();
  ASSERT_TRUE(start(dj, "HDMI Digital Output").contains("ok"));

  for (int i = 0; i < 100 && stats(partner).value("rx_frames", 0) < 100; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(stats(partner).value("rx_frames", 0), 100) << stats(partner).dump();

  // Eight seconds of play: every second more audio is decoded on both sides.
  std::uint64_t last_partner = decoded(stats(partner));
  std::uint64_t last_dj = decoded(stats(dj));
  for (int second = 0; second < 8; ++second) {
    std::this_thread::sleep_for(1s);
    const json partner_now = stats(partner);
    const json dj_now = stats(dj);
    EXPECT_EQ(partner_now["state"], "connected");
    EXPECT_EQ(dj_now["state"], "connected");
    EXPECT_GT(decoded(partner_now), last_partner + 50) << "second " << second;
    EXPECT_GT(decoded(dj_now), last_dj + 50) << "second " << second;
    last_partner = decoded(partner_now);
    last_dj = decoded(dj_now);
  }

  // Nothing more moves; what was handed over has been taken in.
  network.freeze();
  std::this_thread::sleep_for(500ms);
  const json partner_stats = stats(partner);
  const json dj_stats = stats(dj);
  const auto ports = network.client_ports();
  ASSERT_EQ(ports.size(), 2u);
  const std::uint16_t dj_port = ports[0] == partner_port ? ports[1] : ports[0];

  for (const auto& [name, port, own] :
       {std::tuple{"partner", partner_port, partner_stats}, std::tuple{"dj", dj_port, dj_stats}}) {
    SCOPED_TRACE(name);
    const Followed rules = follow(network.delivered_to(port));
    std::printf(
        "%s: handed %llu audio, missing %llu, late %llu, duplicates %llu; counters rx_frames %llu "
        "fec %llu plc %llu (rules: normal %llu fec %llu concealed %llu refused %llu)\n",
        name, (unsigned long long)rules.audio, (unsigned long long)rules.missing,
        (unsigned long long)rules.late, (unsigned long long)rules.duplicates,
        (unsigned long long)own.value("rx_frames", 0ull),
        (unsigned long long)own.value("fec", 0ull), (unsigned long long)own.value("plc", 0ull),
        (unsigned long long)rules.normal, (unsigned long long)rules.fec,
        (unsigned long long)rules.concealed, (unsigned long long)rules.refused);
    // The network did its part, and the receiver had gaps to fill.
    EXPECT_GT(rules.missing, 0u);
    EXPECT_GT(rules.duplicates, 0u);
    EXPECT_GT(rules.late, 0u);
    EXPECT_GT(own.value("fec", 0ull), 0u);
    // Every audio datagram handed over went through the rules once, and only then.
    EXPECT_EQ(own.value("rx_frames", 0ull), rules.normal);
    EXPECT_EQ(own.value("fec", 0ull), rules.fec);
    EXPECT_EQ(own.value("plc", 0ull), rules.concealed);
    // Duplicates and late arrivals are never decoded a second time.
    EXPECT_EQ(rules.refused, rules.duplicates + rules.late);
  }
  const auto up = network.towards_server();
  const auto down = network.towards_clients();
  std::printf(
      "network towards relay: %llu received, %llu dropped, %llu reordered, %llu duplicated\n",
      (unsigned long long)up.received, (unsigned long long)up.dropped,
      (unsigned long long)up.reordered, (unsigned long long)up.duplicated);
  std::printf(
      "network towards clients: %llu received, %llu dropped, %llu reordered, %llu duplicated\n",
      (unsigned long long)down.received, (unsigned long long)down.dropped,
      (unsigned long long)down.reordered, (unsigned long long)down.duplicated);
  EXPECT_TRUE(partner.call("stop").contains("ok"));
  EXPECT_TRUE(dj.call("stop").contains("ok"));
}

}  // namespace
}  // namespace talvora
