// The room service and a relay as they run in production: both binaries started on loopback,
// driven over HTTP and with bare link datagrams.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "protocol.h"
#include "udp_peer.h"

namespace talvora::rooms {
namespace {

#if !defined(TALVORA_ROOMS_BINARY) || !defined(TALVORA_RELAY_BINARY)
// Built when either binary path is undefined, so the run reports a skip instead of silently
// lacking these tests.
TEST(RoomsAndRelay, NeedsTheRelayBinary) {
  GTEST_SKIP() << "talvora-relay is not built";
}
#else

using testing::ChildProcess;
using testing::UdpPeer;
using namespace std::chrono_literals;

// A TCP connection to the service from `source` (any 127.0.0.0/8 address).
int connect_from(int port, const char* source = "127.0.0.1") {
  // Close-on-exec keeps the socket out of child processes started later. A copy held there would
  // keep the connection open after it is closed here.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The local port stays 0, so the system chooses it and the bind fixes only the source address,
  // which is what the per-address limits look at.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // On success the caller owns the descriptor and must close it; on failure it is closed here and
  // -1 is returned.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

// Whatever the server sends until it closes the connection (or 3 s of silence).
std::string read_all(int socket) {
  std::string answer;
  char buffer[4096];
  pollfd waiting{socket, POLLIN, 0};
  while (::poll(&waiting, 1, 3000) > 0) {
    const ssize_t size = ::recv(socket, buffer, sizeof buffer, 0);
    // Zero means the server closed the connection and a negative size means an error such as a
    // reset. Either way the bytes received so far are returned. The 3 s wait starts anew after
    // each chunk, so it does not bound the whole read.
    if (size <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(size));
  }
  return answer;
}

// Sends raw bytes as one request and returns the raw answer.
std::string exchange(int port, const std::string& request, const char* source = "127.0.0.1") {
  const int socket = connect_from(port, source);
  // A failed connection and one closed without an answer both give an empty string. MSG_NOSIGNAL
  // turns a write to a closed connection into an error instead of a signal that would end the test
  // process.
  if (socket < 0) return {};
  ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_all(socket);
  ::close(socket);
  return answer;
}

std::vector<std::uint8_t> audio_datagram(std::uint32_t room, std::uint32_t seq) {
  std::vector<std::uint8_t> datagram(protocol::kRelayHeaderSize + protocol::kAudioHeaderSize + 20);
  protocol::write_audio_relay_header(datagram.data(), room);
  // The last argument is the payload length and must match the 20 bytes added to the buffer size
  // above.
  protocol::write_audio_header(datagram.data() + protocol::kRelayHeaderSize, seq, 77, 20);
  for (std::size_t index = 25; index < datagram.size(); ++index) datagram[index] = 0x5A;
  return datagram;
}

// The relay removes its own header before forwarding, so this is what a receiver should see. The
// datagram must be at least as long as that header.
std::vector<std::uint8_t> body_of(const std::vector<std::uint8_t>& datagram) {
  return {datagram.begin() + protocol::kRelayHeaderSize, datagram.end()};
}

// A relay and a room service pointed at it, started once for the whole suite.
class RoomsAndRelay : public ::testing::Test {
 protected:
  // The relay has to start first, because the room service needs its port on the command line.
  // Both listen on port 0, and the port actually chosen is captured from the line each one prints.
  static void SetUpTestSuite() {
    relay_ = new ChildProcess(TALVORA_RELAY_BINARY, {"--listen", "127.0.0.1:0"});
    const auto relay_port = relay_->wait_for(R"(listening on 127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(relay_port) << relay_->output();
    relay_port_ = static_cast<std::uint16_t>(std::stoi(*relay_port));
    rooms_ = new ChildProcess(
        TALVORA_ROOMS_BINARY,
        {"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:" + *relay_port, "--allow-origin",
         "app://localhost", "--allow-origin", "http://127.0.0.1:5173"});
    const auto rooms_port = rooms_->wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(rooms_port) << rooms_->output();
    rooms_port_ = std::stoi(*rooms_port);
  }
  // Stops the pair in reverse order of starting. Deleting a null pointer does nothing, so this
  // also works when set-up failed halfway.
  static void TearDownTestSuite() {
    delete rooms_;
    delete relay_;
    rooms_ = nullptr;
    relay_ = nullptr;
  }

  void SetUp() override {
    // A failed assertion in the suite set-up only returns early and leaves a port at 0. Checking
    // here stops a test before it talks to a process that never came up.
    ASSERT_NE(relay_port_, 0);
    ASSERT_NE(rooms_port_, 0);
  }

  // The timeouts turn a service that hangs into a failed test instead of a stuck run.
  httplib::Client client() {
    httplib::Client http("127.0.0.1", rooms_port_);
    http.set_connection_timeout(3);
    http.set_read_timeout(5);
    return http;
  }

  // Returns a null value when there was no answer at all. On an unexpected status the error body
  // is returned, so a caller's check for the code field fails and prints it.
  nlohmann::json create_room() {
    auto http = client();
    auto created = http.Post("/rooms");
    EXPECT_TRUE(created);
    if (!created) return {};
    EXPECT_EQ(created->status, 201) << created->body;
    return nlohmann::json::parse(created->body);
  }

  // Packs three outcomes into one number: the peer count on success, the negated HTTP status on
  // refusal (-404 for an unknown room) and -1 when no answer came.
  int peers(const std::string& code) {
    auto http = client();
    auto status = http.Get("/rooms/" + code + "/status");
    if (!status || status->status != 200) return status ? -status->status : -1;
    return nlohmann::json::parse(status->body).at("peers");
  }

  // Static because GoogleTest builds a new fixture object for each test, while these processes
  // must outlive them all.
  static ChildProcess* relay_;
  static ChildProcess* rooms_;
  static std::uint16_t relay_port_;
  static int rooms_port_;
};

ChildProcess* RoomsAndRelay::relay_ = nullptr;
ChildProcess* RoomsAndRelay::rooms_ = nullptr;
std::uint16_t RoomsAndRelay::relay_port_ = 0;
int RoomsAndRelay::rooms_port_ = 0;

TEST_F(RoomsAndRelay, RoomLifecycleAndTheRelayForwardsOnlyWhileTheRoomLives) {
  const nlohmann::json grant = create_room();
  ASSERT_TRUE(grant.contains("code")) << grant;
  const std::string code = grant.at("code");
  const auto room = grant.at("room_id").get<std::uint32_t>();
  EXPECT_EQ(grant.at("relay_addr"), "127.0.0.1:" + std::to_string(relay_port_));
  EXPECT_EQ(peers(code), 1);

  auto http = client();
  auto joined = http.Post("/rooms/" + code + "/join");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, 200);
  // The joiner must receive exactly the creator's grant, since both need the same room number and
  // relay address to meet.
  EXPECT_EQ(nlohmann::json::parse(joined->body), grant);
  EXPECT_EQ(peers(code), 2);
  auto third = http.Post("/rooms/" + code + "/join");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 409);
  EXPECT_EQ(nlohmann::json::parse(third->body).at("error"), "room is full");

  // The two granted members reach each other through the relay.
  UdpPeer first(relay_port_);
  UdpPeer second(relay_port_);
  first.send(protocol::build_join(room));
  second.send(protocol::build_join(room));
  // Joins travel over UDP from two sockets and are not waited for. Without this pause the audio
  // could reach the relay before the second member is registered and be dropped.
  std::this_thread::sleep_for(50ms);
  const auto audio = audio_datagram(room, 1);
  first.send(audio);
  EXPECT_EQ(second.receive(), body_of(audio));
  // The ping goes the opposite way from the audio, so both directions are covered. Its send time
  // must arrive unchanged.
  const auto ping = protocol::build_ping(room, 123456);
  second.send(ping);
  const auto delivered_ping = first.receive();
  ASSERT_TRUE(delivered_ping);
  EXPECT_EQ(protocol::classify_delivered(*delivered_ping).ping_send_time_us, 123456u);

  auto deleted = http.Delete("/rooms/" + code);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(peers(code), -404);
  auto late_join = http.Post("/rooms/" + code + "/join");
  ASSERT_TRUE(late_join);
  EXPECT_EQ(late_join->status, 404);

  // The relay closes the room shortly after the delete; from then on nothing is forwarded.
  bool closed = false;
  // Forty rounds of up to 100 ms each give the relay about four seconds to close the room; the
  // first silent round ends the loop.
  for (int attempt = 0; attempt < 40 && !closed; ++attempt) {
    // Audio left over from an earlier round would otherwise be taken for fresh forwarding.
    second.drain();
    first.send(protocol::build_join(room));
    first.send(audio_datagram(room, 2 + attempt));
    closed = !second.receive(100ms);
  }
  EXPECT_TRUE(closed) << "the relay still forwards for a deleted room";
}

TEST_F(RoomsAndRelay, ARoomNumberThatWasNeverIssuedReachesNobody) {
  const nlohmann::json grant = create_room();
  const auto room = grant.at("room_id").get<std::uint32_t>();
  UdpPeer member(relay_port_);
  member.send(protocol::build_join(room));

  // XOR with a nonzero constant always changes the number, so the guess can never equal the issued
  // one.
  const std::uint32_t guessed = room ^ 0x5A5A5A5Au;
  UdpPeer stranger(relay_port_);
  UdpPeer stranger_partner(relay_port_);
  stranger.send(protocol::build_join(guessed));
  // Two strangers join the same guessed number. If the relay accepted unknown rooms, the partner
  // would hear the audio and this test would fail.
  stranger_partner.send(protocol::build_join(guessed));
  std::this_thread::sleep_for(50ms);
  stranger.send(audio_datagram(guessed, 1));
  stranger.send(protocol::build_ping(guessed, 1));
  // Sent into the real room's number without having joined it: not a member either.
  stranger.send(audio_datagram(room, 1));
  member.send(audio_datagram(room, 1));

  // The first wait is the longest. Everything was sent before it, so the shorter waits that follow
  // still leave time for a late datagram.
  EXPECT_FALSE(stranger_partner.receive(300ms));
  EXPECT_FALSE(stranger.receive(100ms));
  // Covers two things at once: the stranger's audio did not enter the room, and the member's own
  // audio is not echoed back.
  EXPECT_FALSE(member.receive(100ms));

  auto http = client();
  // The service is shared by the whole suite, so the room is ended here instead of being left
  // live.
  http.Delete("/rooms/" + grant.at("code").get<std::string>());
}

TEST_F(RoomsAndRelay, MalformedRequestsGetAClearStatusAndAJsonError) {
  struct Case {
    std::string request;
    int status;
  };
  const std::string long_path(400, 'a');
  std::string many_fields;
  // Each field is 9 or 10 bytes, 990 in all, far less than the single 9000-byte field below that
  // gets 400. It is the number of fields that leads to 431.
  for (int i = 0; i < 100; ++i) many_fields += "X-F" + std::to_string(i) + ": 1\r\n";
  // A code of the right shape without a room gives 404, while a wrong shape gives 400. ABCD1234
  // can never be live, because drawn codes contain no 1. In the chunked case 1388 is hexadecimal
  // for the 5000 bytes that follow.
  const std::vector<Case> cases = {
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /rooms HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"PUT /rooms/ABCD1234 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"POST /health HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"GET /rooms/ABCD1234/status HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /rooms/ABC!/status HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /rooms/too-long-code/join HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"DELETE /rooms/ZZZZZZZZ HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /" + long_path + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"POST /rooms HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       413},
      {"GARBAGE\r\n\r\n", 400},
      {"BREW /health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\n", 400},
      {"POST /rooms HTTP/1.1\r\nHost: x\r\nOrigin: https://elsewhere.example\r\n\r\n", 403},
      // A chunked body is held to the same limit as a counted one.
      {"POST /rooms HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
           std::string(5000, 'x') + "\r\n0\r\n\r\n",
       413},
      {"POST /rooms HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 431},
      // Lengths that two parsers could read differently.
      {"POST /rooms HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 400},
      {"POST /rooms HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 0\r\n\r\n", 400},
      {"POST /rooms HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", 400},
      {"POST /rooms HTTP/1.1\r\nHost: x\r\nContent-Length: 0x0\r\n\r\n", 400},
  };
  for (const Case& test : cases) {
    const std::string answer = exchange(rooms_port_, test.request);
    const std::string label = test.request.substr(0, 40);
    // The status digits sit at offsets 9 to 11, after "HTTP/1.1 ", so a shorter answer could not
    // be read below.
    ASSERT_GE(answer.size(), 12u) << label;
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), test.status) << label;
    const auto body_start = answer.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos) << label;
    // With exceptions turned off, a body that is not JSON becomes a discarded value. It then fails
    // the object check with its label instead of ending the loop by throwing.
    const auto body = nlohmann::json::parse(answer.substr(body_start + 4), nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << label << ": " << answer;
  }
}

TEST_F(RoomsAndRelay, RangeIsIgnoredAndTheCreatorGetsTheWholeGrant) {
  auto http = client();
  // Honouring this range would cut the body to its first byte, and the creator would lose the only
  // copy of the code it was sent.
  auto created = http.Post("/rooms", {{"Range", "bytes=0-0"}}, "", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  const auto grant = nlohmann::json::parse(created->body, nullptr, false);
  EXPECT_TRUE(grant.is_object() && grant.contains("code")) << created->body;
}

TEST_F(RoomsAndRelay, CorsPreflightForDeleteAndOriginHeaders) {
  auto http = client();
  const httplib::Headers preflight = {{"Origin", "app://localhost"},
                                      {"Access-Control-Request-Method", "DELETE"}};
  // A browser sends this request by itself before a cross-origin DELETE. No room with this code
  // exists, so the answer cannot depend on one.
  auto answer = http.Options("/rooms/ABCD1234", preflight);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_NE(answer->get_header_value("Access-Control-Allow-Methods").find("DELETE"),
            std::string::npos);
  // The allowed origin differs from caller to caller, so a cache must not reuse one origin's
  // answer for another.
  EXPECT_EQ(answer->get_header_value("Vary"), "Origin");

  auto foreign = http.Options("/rooms/ABCD1234", {{"Origin", "https://elsewhere.example"},
                                                  {"Access-Control-Request-Method", "DELETE"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // The page's own requests carry the allowed origin back.
  auto health = http.Get("/health", {{"Origin", "http://127.0.0.1:5173"}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

TEST(RoomsBinary, RefusesPlainHttpOffLoopbackAndAnswersHelp) {
  ChildProcess refused(TALVORA_ROOMS_BINARY, {"--listen", "0.0.0.0:0"});
  EXPECT_EQ(refused.wait_exit(), 2);
  EXPECT_NE(refused.output().find("refusing to serve plain HTTP"), std::string::npos)
      << refused.output();

  ChildProcess help(TALVORA_ROOMS_BINARY, {"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_NE(help.output().find("--control-key-file"), std::string::npos);
}

TEST(RoomsBinary, CreationIsRateLimitedPerAddressAndASilentRelayGives503) {
  // No relay listens on this port, so creation fails with 503 until the limit answers 429.
  ChildProcess rooms(TALVORA_ROOMS_BINARY,
                     {"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:9", "--create-limit", "2"});
  const auto port = rooms.wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port) << rooms.output();
  httplib::Client http("127.0.0.1", std::stoi(*port));
  http.set_read_timeout(5);
  std::vector<int> statuses;
  for (int index = 0; index < 3; ++index) {
    auto answer = http.Post("/rooms");
    statuses.push_back(answer ? answer->status : -1);
  }
  // Failed creations use up the allowance too: two attempts end in 503 and the third is stopped by
  // the limit of 2 before its outcome matters.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 429}));
}

TEST(RoomsBinary, ConnectionsAreLimitedPerAddressAndIdleOnesHoldNoWorker) {
  ChildProcess rooms(TALVORA_ROOMS_BINARY, {"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:9",
                                            "--connections-per-address", "4", "--threads", "2"});
  const auto port_text = rooms.wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port_text) << rooms.output();
  const int port = std::stoi(*port_text);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Four silent connections from one address: more than the two threads.
  std::vector<int> silent;
  // These connect and send nothing. If each held a thread, both threads would be taken and the
  // health request from the other address below would get no answer.
  for (int i = 0; i < 4; ++i) silent.push_back(connect_from(port, "127.0.0.2"));
  // A fifth from that address is closed unanswered; another address is served.
  EXPECT_EQ(exchange(port, health, "127.0.0.2"), "");
  EXPECT_TRUE(exchange(port, health, "127.0.0.3").starts_with("HTTP/1.1 200")) << rooms.output();
  // A place is given back when its connection ends.
  ::close(silent.back());
  // Dropped from the list so the final loop does not close the same descriptor number twice; by
  // then it may belong to another socket.
  silent.pop_back();
  std::string answer;
  // The server notices the close only after a moment, and until then the address is still full and
  // gets an empty answer. Fifty tries 20 ms apart allow it at least a second.
  for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
    std::this_thread::sleep_for(20ms);
    answer = exchange(port, health, "127.0.0.2");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  for (int socket : silent) ::close(socket);
}

TEST(RoomsBinary, SharedControlKeyMustMatchTheRelays) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folder_template[] = "/tmp/rooms-key-XXXXXX";
  const std::string folder = ::mkdtemp(folder_template);
  const std::string relay_key = folder + "/relay.key";
  const std::string other_key = folder + "/other.key";
  // Both secrets are 40 characters long, so only their content can explain the different results.
  for (const auto& [path, secret] :
       {std::pair{relay_key, std::string(40, 'r')}, std::pair{other_key, std::string(40, 'o')}}) {
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "%s\n", secret.c_str());
    std::fclose(out);
  }
  ChildProcess relay(TALVORA_RELAY_BINARY,
                     {"--listen", "127.0.0.1:0", "--control-key-file", relay_key});
  const auto relay_port = relay.wait_for(R"(listening on 127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(relay_port) << relay.output();

  // Starts a separate room service with the given key file and asks it for one room. Returns the
  // HTTP status, 0 when the request got no answer, or -1 when the service never reported its port.
  auto create_with = [&](const std::string& key_file) {
    ChildProcess rooms(TALVORA_ROOMS_BINARY,
                       {"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:" + *relay_port,
                        "--control-key-file", key_file});
    const auto port = rooms.wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
    if (!port) return -1;
    httplib::Client http("127.0.0.1", std::stoi(*port));
    http.set_read_timeout(5);
    auto answer = http.Post("/rooms");
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(create_with(relay_key), 201);
  EXPECT_EQ(create_with(other_key), 503) << "a relay with another secret never acknowledges";
  // The files go first, because rmdir removes only an empty folder.
  std::remove(relay_key.c_str());
  std::remove(other_key.c_str());
  ::rmdir(folder.c_str());
}

#endif

}  // namespace
}  // namespace talvora::rooms
