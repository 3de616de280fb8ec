// Runs the real talvora-relay binary on a free loopback port and talks to it over UDP.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol.h"
#include "relay_control.h"
#include "test_support/child_process.h"
#include "udp_test_client.h"

namespace talvora::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::UdpTestClient;
using namespace std::chrono_literals;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

// The fill value also goes into the audio header, so datagrams with different fills differ in
// header and payload and cannot be confused on arrival.
Bytes audio(std::uint32_t room, std::size_t opus_size, std::uint8_t fill) {
  Bytes datagram(protocol::kRelayHeaderSize + protocol::kAudioHeaderSize + opus_size, fill);
  protocol::write_audio_relay_header(datagram.data(), room);
  protocol::write_audio_header(datagram.data() + protocol::kRelayHeaderSize, fill, 1,
                               static_cast<std::uint16_t>(opus_size));
  return datagram;
}

Bytes body_of(const Bytes& datagram) {
  return Bytes(datagram.begin() + 9, datagram.end());
}

// The relay as a child process; its output is read until it names the port it bound.
class RelayProcess {
 public:
  // Returns once the relay has printed its address, so the socket is bound and start-up files have
  // been read by then. Failures throw, because a constructor cannot use gtest's ASSERT macros.
  explicit RelayProcess(const std::vector<std::string>& extra_args = {})
      : child_(TALVORA_RELAY_BINARY, arguments(extra_args)) {
    if (!child_.started()) throw std::runtime_error("cannot start " TALVORA_RELAY_BINARY);
    const auto listening = child_.wait_for("listening on ([^,]+),", 10s);
    if (!listening) throw std::runtime_error("relay did not start: " + child_.output());
    address_ = SocketAddress::parse(*listening).value();
  }

  ~RelayProcess() { child_.kill(); }

  // Sends `signal` and waits for the exit; the exit status, or -1 when it did not end in time.
  int stop(int signal, std::chrono::milliseconds limit = 3000ms) {
    return child_.signal_and_wait(signal, limit).value_or(-1);
  }

  const SocketAddress& address() const { return address_; }
  std::string output() const { return child_.output(); }

  std::unique_ptr<ControlClient> control(ControlKey key = {}, ControlClientOptions options = {}) {
    return ControlClient::connect(address_, std::move(key), options).value();
  }

 private:
  // Static because it runs while child_ is still being built. Port 0 lets the system choose, so
  // parallel runs do not collide.
  static std::vector<std::string> arguments(const std::vector<std::string>& extra_args) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--stats-interval", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
  }

  test_support::ChildProcess child_;
  SocketAddress address_;
};

class RelayProcessTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRoom = 3'141'592'653u;
  // The order of these members matters: the relay has to be running before the control client and
  // the two UDP clients can take its address.
  RelayProcess relay_;
  std::unique_ptr<ControlClient> control_ = relay_.control();
  UdpTestClient a_{relay_.address()};
  UdpTestClient b_{relay_.address()};

  // open_room waits for the ack, so the room exists before the joins arrive. Joins sent earlier
  // would be dropped as an unknown room and not repeated.
  void SetUp() override {
    ASSERT_TRUE(control_->open_room(kRoom));
    a_.send(protocol::build_join(kRoom));
    b_.send(protocol::build_join(kRoom));
  }

  // `from`'s audio arrives at `to` as the next datagram, without its relay header.
  void expect_passes(const UdpTestClient& from, const UdpTestClient& to, std::uint8_t fill) {
    const Bytes datagram = audio(kRoom, 100, fill);
    from.send(datagram);
    const auto received = to.receive();
    ASSERT_TRUE(received.has_value()) << "nothing arrived";
    EXPECT_EQ(*received, body_of(datagram));
  }
};

// Checks audio from 1 byte up to the 4000-byte maximum, a ping and a pong in both directions. At
// the end nothing may be pending, which rules out duplicates and echoes to the sender.
TEST_F(RelayProcessTest, TwoClientsExchangeBodiesThroughAnOpenedRoom) {
  const Bytes sent[] = {audio(kRoom, 1, 1), audio(kRoom, 4000, 2),
                        bytes_of(protocol::build_ping(kRoom, 0xABCDEF)),
                        bytes_of(protocol::build_pong(kRoom, 1, 2, 3))};
  for (const Bytes& datagram : sent) {
    a_.send(datagram);
    auto at_b = b_.receive();
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(*at_b, body_of(datagram));
    b_.send(datagram);
    auto at_a = a_.receive();
    ASSERT_TRUE(at_a.has_value());
    EXPECT_EQ(*at_a, body_of(datagram));
  }
  EXPECT_TRUE(a_.nothing_pending());
  EXPECT_TRUE(b_.nothing_pending());
}

TEST_F(RelayProcessTest, ThirdClientIsIgnored) {
  UdpTestClient third(relay_.address());
  third.send(protocol::build_join(kRoom));
  third.send(audio(kRoom, 50, 0x33));
  // These exchanges also act as a barrier: the relay handled the third client's datagrams before
  // them, so a wrongly forwarded one would arrive here first and fail the comparison.
  expect_passes(a_, b_, 0x0A);
  expect_passes(b_, a_, 0x0B);
  EXPECT_TRUE(third.nothing_pending());
}

// Two strangers agree on a room nobody opened, and one of them also sends into the real room
// without joining it. Neither may reach the other or the members.
TEST_F(RelayProcessTest, NeverIssuedRoomReachesNobody) {
  UdpTestClient stranger(relay_.address());
  UdpTestClient accomplice(relay_.address());
  const std::uint32_t guessed = kRoom + 1;
  stranger.send(protocol::build_join(guessed));
  accomplice.send(protocol::build_join(guessed));
  stranger.send(audio(guessed, 50, 0x51));
  accomplice.send(audio(guessed, 50, 0x52));
  // Into the real room from outside it, too.
  stranger.send(audio(kRoom, 50, 0x53));
  expect_passes(a_, b_, 0x0A);
  expect_passes(b_, a_, 0x0B);
  EXPECT_TRUE(stranger.nothing_pending());
  EXPECT_TRUE(accomplice.nothing_pending());
}

TEST_F(RelayProcessTest, ClosedRoomStopsForwardingAtOnce) {
  expect_passes(a_, b_, 0x01);
  ASSERT_TRUE(control_->close_room(kRoom));
  // The join between the two audio datagrams shows that joining does not bring a closed room back.
  a_.send(audio(kRoom, 10, 0x02));
  a_.send(protocol::build_join(kRoom));
  a_.send(audio(kRoom, 10, 0x03));
  // The ack comes after the relay handled everything sent before the request.
  ASSERT_TRUE(control_->close_room(kRoom + 7));
  EXPECT_TRUE(b_.nothing_pending());
  EXPECT_NE(relay_.stop(SIGTERM), -1);
  EXPECT_NE(relay_.output().find("room 3141592653 opened"), std::string::npos) << relay_.output();
  EXPECT_NE(relay_.output().find("room 3141592653 closed"), std::string::npos) << relay_.output();
}

// The junk comes from the members' own addresses, so it also shows that bad input does not cost a
// member its place. The rows include an empty datagram, one of 4026 bytes, a single byte over the
// limit, and an unknown kind 9.
TEST_F(RelayProcessTest, MalformedInputDoesNotDisturbIt) {
  const Bytes junk[] = {Bytes{},
                        Bytes{'T'},
                        Bytes(9, 0),
                        Bytes(4026, 'T'),
                        Bytes(65000, 0xFF),
                        Bytes{'T', 'L', 'V', 'R', 9, 0, 0, 0, 0},
                        Bytes{'T', 'L', 'V', 'C', 1, 1, 0}};
  for (const Bytes& datagram : junk) {
    a_.send(datagram);
    b_.send(datagram);
  }
  expect_passes(a_, b_, 0x0C);
  EXPECT_TRUE(a_.nothing_pending());
}

TEST(RelayProcess, EndsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    RelayProcess relay;
    EXPECT_EQ(relay.stop(signal), 0) << relay.output();
    EXPECT_NE(relay.output().find("relay: stopped"), std::string::npos) << relay.output();
  }
}

TEST(RelayProcess, KeyedControlAcceptsOnlyTheSharedSecret) {
  const auto key_path =
      std::filesystem::temp_directory_path() / ("relay_process_key_" + std::to_string(::getpid()));
  const std::string secret(48, 'q');
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // relay reads it. The relay must ignore the final newline, since the key built below has the 48
  // letters alone.
  std::ofstream(key_path) << secret << "\n";
  RelayProcess relay({"--control-key-file", key_path.string()});
  // Safe to delete here because the RelayProcess constructor returned after the relay had read its
  // options. The secret must not show up in its output either.
  std::filesystem::remove(key_path);
  EXPECT_EQ(relay.output().find(secret), std::string::npos);

  // A refused request gets no answer, so open_room can fail only by running out of time; these
  // options keep that wait short.
  const ControlClientOptions quick{100ms, 1};
  auto wrong = relay.control(ControlKey::from_bytes(Bytes(48, 'x')).value(), quick)->open_room(5);
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(relay.control(ControlKey{}, quick)->open_room(5));
  auto right = ControlKey::from_bytes(Bytes(secret.begin(), secret.end())).value();
  auto control = relay.control(right, quick);
  ASSERT_TRUE(control->open_room(5));

  UdpTestClient a(relay.address());
  UdpTestClient b(relay.address());
  a.send(protocol::build_join(5));
  b.send(protocol::build_join(5));
  const Bytes ping = bytes_of(protocol::build_ping(5, 42));
  a.send(ping);
  auto received = b.receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, body_of(ping));
  EXPECT_TRUE(control->close_room(5));
}

// Applied nonces live in the relay's memory only: a request recorded from an earlier run, still
// inside the clock window, must not reopen its room in a new run.
TEST(RelayProcess, RestartedRelayRefusesARequestRecordedBeforeItStarted) {
  const auto key_path =
      std::filesystem::temp_directory_path() / ("relay_replay_key_" + std::to_string(::getpid()));
  const std::string secret(40, 'k');
  std::ofstream(key_path) << secret << "\n";
  const auto key = ControlKey::from_bytes(Bytes(secret.begin(), secret.end())).value();
  constexpr std::uint32_t kRoom = 77;
  Bytes recorded;
  {
    RelayProcess first({"--control-key-file", key_path.string()});
    // Stamped from the real clock, because the child process compares it with its own. The ack
    // below proves that the datagram was valid while the first relay ran.
    recorded = bytes_of(build_control_datagram(
        ControlMessage{ControlOp::open_room, kRoom, protocol::wall_clock_micros(), 0x5eed}, key));
    UdpTestClient room_service(first.address());
    room_service.send(recorded);
    ASSERT_TRUE(room_service.receive().has_value()) << "the first run did not acknowledge";
    ASSERT_EQ(first.stop(SIGTERM), 0);
  }
  RelayProcess second({"--control-key-file", key_path.string()});
  std::filesystem::remove(key_path);
  UdpTestClient replayer(second.address());
  replayer.send(recorded);
  // Silence alone could be a lost ack, so the joins and the ping below also check that the room is
  // really closed.
  EXPECT_FALSE(replayer.receive(300ms).has_value());

  UdpTestClient a(second.address());
  UdpTestClient b(second.address());
  a.send(protocol::build_join(kRoom));
  b.send(protocol::build_join(kRoom));
  a.send(protocol::build_ping(kRoom, 1));
  EXPECT_FALSE(b.receive(300ms).has_value()) << "the replay reopened the room";

  // Requests made after the start are applied as usual.
  EXPECT_TRUE(second.control(key, ControlClientOptions{200ms, 2})->open_room(kRoom));
}

// Each row must make the relay exit on its own: if it accepted the options it would keep running,
// and reading the pipe would not end.
TEST(RelayProcess, RejectsBadOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--listen", "nonsense"}, "invalid socket address"},
      {{"--max-rooms", "0"}, "invalid value for --max-rooms"},
      {{"--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"--control-key-file", "/nonexistent/key"}, "cannot read control key file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {TALVORA_RELAY_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string command;
    // The shell runs this command, so arguments are put in single quotes; a row must not contain
    // one itself. popen reads standard output alone, which is why standard error is joined to it.
    for (const auto& arg : args) command += "'" + arg + "' ";
    command += "2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    EXPECT_NE(WEXITSTATUS(status), 0) << c.message;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace talvora::relay
