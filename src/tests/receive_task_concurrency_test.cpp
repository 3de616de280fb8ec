#include "session/receive_task.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "opus_codec.h"
#include "platform/memory/memory_platform.h"
#include "protocol.h"
#include "runtime/async_runtime.h"
#include "tests/audio_test_support.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;

// A receive task on its own, with a loopback socket standing for the relay.
struct ReceiveFixture : ::testing::Test {
  platform::MemoryPlatform world = platform::make_memory_platform();
  platform::UdpSocket relay =
      platform::UdpSocket::bind(*platform::SocketAddress::parse("127.0.0.1:0")).value();
  std::shared_ptr<SessionCore> session =
      std::make_shared<SessionCore>(relay.local_address().value(), 9, "Out", world.platform());
  SessionFigures& figures = session->figures;
  SampleRingConsumer played;  // the render thread's end, unread here
  AsyncRuntime runtime{2};
  platform::SocketAddress session_address;

  void SetUp() override {
    auto socket = platform::UdpSocket::bind_any_v4().value();
    session_address = *platform::SocketAddress::parse("127.0.0.1:" +
                                                      std::to_string(socket.local_address()->port));
    ASSERT_TRUE(socket.set_nonblocking(true).ok());
    auto [producer, consumer] = make_sample_ring(kSampleRingCapacity);
    played = std::move(consumer);
    ASSERT_TRUE(start_receive_task(
        ReceiveStart{SessionCore::WorkerLease(session), std::move(socket), std::move(producer),
                     std::make_shared<std::atomic<bool>>(false)},
        runtime.context()));
  }

  void TearDown() override {
    session->end();
    EXPECT_TRUE(session->wait_for_workers(1000ms));
  }

  void deliver(std::span<const std::uint8_t> bytes) {
    ASSERT_TRUE(relay.send_to(bytes, session_address).ok());
  }

  // The next datagram the session sends to the relay.
  std::vector<std::uint8_t> next_sent(std::chrono::milliseconds limit = 1000ms) {
    std::vector<std::uint8_t> buffer(protocol::kMaxDatagram);
    auto received = relay.receive(buffer, limit);
    if (!received || !*received) return {};
    buffer.resize(**received);
    return buffer;
  }
};

TEST_F(ReceiveFixture, PingIsAnsweredWithAPong) {
  std::array<std::uint8_t, 8> ping{};
  protocol::store_u64(ping.data(), 123456789);
  const std::uint64_t before = protocol::wall_clock_micros();
  deliver(ping);
  const auto pong = next_sent();
  ASSERT_EQ(pong.size(), protocol::kPongSize);
  auto parsed = protocol::parse_relay_datagram(pong);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, protocol::Kind::pong);
  EXPECT_EQ(parsed->room, 9u);
  const auto body = protocol::parse_pong_body(parsed->body).value();
  EXPECT_EQ(body.echoed_time_us, 123456789u);
  EXPECT_GE(body.receive_time_us, before);
  EXPECT_GE(body.send_time_us, body.receive_time_us);
}

TEST_F(ReceiveFixture, PongsSetTheLatencyOnlyWhenTheRoundTripIsPositive) {
  const auto pong = [](std::uint64_t echoed) {
    std::array<std::uint8_t, 24> body{};
    protocol::store_u64(body.data(), echoed);
    protocol::store_u64(body.data() + 8, 5000);
    protocol::store_u64(body.data() + 16, 5000);
    return body;
  };
  deliver(pong(protocol::wall_clock_micros() - 8000));  // sent 8 ms ago
  ASSERT_TRUE(wait_until([&] { return figures.latency_ms.get() > 0.0; }));
  const double latency = figures.latency_ms.get();
  EXPECT_GE(latency, 4.0);
  EXPECT_LT(latency, 1000.0);
  deliver(pong(protocol::wall_clock_micros() + 60'000'000));  // from the future: ignored
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(figures.latency_ms.get(), latency);
}

// An audio datagram as the relay delivers it, carrying a link frame at a quarter of full scale.
struct AudioMaker {
  LinkEncoder encoder = std::move(LinkEncoder::create()).value();
  std::vector<float> frame = std::vector<float>(960, 0.25f);
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(4000);
  std::vector<std::uint8_t> operator()(std::uint32_t seq, std::int32_t claimed_extra = 0) {
    const int size = encoder.encode(frame.data(), packet);
    std::vector<std::uint8_t> delivered(16 + static_cast<std::size_t>(size));
    protocol::write_audio_header(delivered.data(), seq, 1,
                                 static_cast<std::uint16_t>(size + claimed_extra));
    std::copy_n(packet.begin(), size, delivered.begin() + 16);
    return delivered;
  }
};

TEST_F(ReceiveFixture, MalformedDatagramsAreDroppedAndAudioIsDecoded) {
  AudioMaker audio;
  const std::vector<std::uint8_t> short_one(15, 0xB3);
  std::vector<std::uint8_t> wrong_size(20, 0);
  wrong_size[0] = 0xB3;
  wrong_size[1] = 0x11;
  deliver(short_one);
  deliver(wrong_size);
  deliver(audio(0, 1));  // claims one byte more than it carries
  for (std::uint32_t seq = 0; seq < 3; ++seq) deliver(audio(seq));
  ASSERT_TRUE(wait_until([&] { return figures.rx_frames.load() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(figures.rx_frames.load(), 3u);
  EXPECT_EQ(figures.fec.load() + figures.plc.load(), 0u);
  EXPECT_GT(figures.rx_db.load(), -30.0f);
}

TEST_F(ReceiveFixture, KeepAliveJoinsFiveSecondsAfterConnecting) {
  const auto started = std::chrono::steady_clock::now();
  const auto join = next_sent(6000ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(join.size(), protocol::kJoinSize);
  EXPECT_EQ(protocol::parse_relay_datagram(join)->kind, protocol::Kind::join);
  EXPECT_GE(waited, 4900ms);
}

// The receive thread reads and decodes on its own: with every worker of the runtime held up, the
// partner's audio still reaches the ring; pings wait for the task and are answered once it runs.
TEST_F(ReceiveFixture, AudioIsDecodedWhileTheSharedWorkersAreBlocked) {
  ASSERT_TRUE(wait_until([&] { return session->active_workers() == 3; }));
  // Shared with the blocking jobs, which may look at the flag once more after this test returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto blocked = std::make_shared<std::atomic<int>>(0);
  // Whatever fails below, the workers are let go before the runtime joins them.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } let_go{*release};
  for (int i = 0; i < 2; ++i) {
    asio::post(runtime.context(), [release, blocked] {
      ++*blocked;
      while (!release->load()) std::this_thread::sleep_for(1ms);
    });
  }
  ASSERT_TRUE(wait_until([&] { return blocked->load() == 2; }));

  AudioMaker audio;
  std::array<std::uint8_t, 8> ping{};
  protocol::store_u64(ping.data(), 42);
  deliver(ping);
  for (std::uint32_t seq = 0; seq < 20; ++seq) deliver(audio(seq));
  EXPECT_TRUE(wait_until([&] { return figures.rx_frames.load() == 20; }));
  EXPECT_EQ(played.waiting_frames(), 20u * 480u);
  const std::uint64_t held_until = protocol::wall_clock_micros();
  *release = true;
  const auto pong = next_sent();
  ASSERT_EQ(pong.size(), protocol::kPongSize);
  const auto body = protocol::parse_pong_body(protocol::parse_relay_datagram(pong)->body).value();
  EXPECT_LT(body.receive_time_us, held_until) << "stamped when it arrived, not when answered";
  EXPECT_GE(body.send_time_us, held_until);
}

TEST_F(ReceiveFixture, AllWorkersEndSoonAfterTheSessionEnds) {
  ASSERT_TRUE(wait_until([&] { return session->active_workers() == 3; }))
      << "the receive task, its keep-alive task and the receive thread";
  session->end();
  // The keep-alive task would otherwise sleep until its next 5 s tick.
  EXPECT_TRUE(session->wait_for_workers(1000ms));
}

}  // namespace
}  // namespace talvora
