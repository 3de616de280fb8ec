// The TX thread on the Windows backend, its process-loopback capture scripted at the system's
// boundary: buffer sizes that cannot be right, packets the engine flags or makes too long, and a
// capture stream that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "commands/dj_software_commands.h"
#include "platform/memory/memory_platform.h"
#include "session/session.h"
#include "session/tx_thread.h"
#include "tests/audio_test_support.h"
// windows.h after asio, which includes winsock2.h first.
#include "platform/windows/audio_system_wasapi.h"
#include "platform/windows/windows_error.h"
#include "scripted_core_audio.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;
namespace scripted = platform::windows::scripted;

// Converted to HRESULT once here, so the cases below can put it beside S_OK in a scripted::Answers
// list.
const HRESULT kInvalidated = static_cast<HRESULT>(platform::windows::kDeviceInvalidated);

// The cases fill these fields by position, so the order of the fields is part of every row:
// inserting or moving one shifts the values after it. A row may stop early, and the rest then keep
// their defaults. "buffer_size_none", for instance, ends at frames_sent and so expects
// "connected", no diagnostic line and no reopening.
struct CaptureCase {
  const char* what;
  UINT32 buffer_frames = 480;
  HRESULT buffer_size_result = S_OK;
  std::vector<scripted::Packet> packets;
  // Three results in a fixed order: going by the rows below, the second is the answer to fetching
  // a buffer and the third the answer to releasing it.
  scripted::Answers faulted{};
  bool signals_after_fault = false;
  // Rows without a fault leave this at -1. With 3 and two packets queued, both packets still
  // leave; with 0 and forty queued, none does.
  int periods_before_fault = -1;
  std::uint64_t frames_sent = 0;  // link frames that leave, exactly
  std::string state = "connected";
  const char* line = nullptr;  // a diagnostic line that must be raised
  bool reopens = false;        // lost: the capture is opened again at the follower's next check
};

// A link frame holds 480 stereo frames, or 960 values, so each of these packets fills exactly one
// and `count` is also the number of link frames to expect.
std::vector<scripted::Packet> periods(int count, DWORD flags = 0) {
  return std::vector<scripted::Packet>(count, scripted::Packet{S_OK, 480, flags});
}

// Both of drain's outputs go to the same temporary file, so a line is found whichever of the two
// it was written to.
std::string drained(DiagnosticQueue& diagnostics) {
  std::FILE* file = std::tmpfile();
  diagnostics.drain(file, file);
  // Going back to the start is also what C requires between writing to a stream and reading from
  // it.
  std::rewind(file);
  std::string text;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, file) != nullptr) text += chunk;
  std::fclose(file);
  return text;
}

// A Windows platform whose process-loopback capture is `client`, rekordbox running as pid 100.
struct ScriptedWindows {
  // Keeps a plain pointer to `client`, which must therefore outlive this object and any session
  // started from it: the tests declare client, ScriptedWindows and session in that order.
  explicit ScriptedWindows(scripted::Client& client) {
    activation.operation.client = &client;
    // One pointer shared by the whole scripted namespace, so a second ScriptedWindows would
    // replace the activation of the first.
    scripted::next_activation = &activation;
    world.processes->add(100, "rekordbox.exe");
  }
  // Gives back the COM reference held in the activation; the handler is still null if none was
  // stored during the test.
  ~ScriptedWindows() {
    if (activation.handler != nullptr) activation.handler->Release();
  }

  // A started session whose TX thread runs `transmit`; null when it could not be set up.
  std::unique_ptr<Session> start(
      std::function<Status(SessionCore&, platform::UdpSocket&)> transmit) {
    SessionWorkers workers;
    workers.transmit = std::move(transmit);
    auto session = std::make_unique<Session>(
        SessionSettings{relay.local_address().value(), 9, "Out", windows, workers});
    // The workers start last, once the session is open and committed; if either step fails no
    // thread has been started.
    if (!session->open() || !session->commit()) return nullptr;
    session->start_workers();
    return session;
  }

  scripted::Activation activation;
  platform::MemoryPlatform world = platform::make_memory_platform();
  // Built from `world`, so it has to stay declared after it. The audio side is the real WASAPI
  // backend over scripted entry points, while processes and realtime come from the in-memory
  // platform.
  platform::Platform windows{std::make_shared<platform::AudioSystemWasapi>(scripted::entry()),
                             world.processes, world.realtime};
  // Port 0 lets the system choose a free port, which start() reads back through local_address().
  // Nothing here receives from the socket: the tests count tx_frames instead.
  platform::UdpSocket relay =
      platform::UdpSocket::bind(*platform::SocketAddress::parse("127.0.0.1:0")).value();
};

class WindowsCapture : public ::testing::TestWithParam<CaptureCase> {};

// The client is fully scripted before the session starts, because from then on the TX thread is
// using it.
TEST_P(WindowsCapture, SendsWhatOnePeriodBringsAndNoticesALostStream) {
  const CaptureCase& one = GetParam();
  scripted::Client client;
  client.buffer_frames = one.buffer_frames;
  client.buffer_size_result = one.buffer_size_result;
  client.faulted = one.faulted;
  client.signals_after_fault = one.signals_after_fault;
  client.periods_before_fault = one.periods_before_fault;
  for (const auto& packet : one.packets) client.capture.packets.push_back(packet);
  ScriptedWindows windows(client);
  scripted::Activation& activation = windows.activation;
  auto started = windows.start(run_tx);
  ASSERT_TRUE(started);
  Session& session = *started;
  SessionFigures& figures = session.core().figures;

  // Checked before the frame count because a lost capture is opened again later, and the state may
  // have moved on by then.
  EXPECT_TRUE(wait_until([&] { return figures.state.get() == one.state; }, 3000ms))
      << figures.state.get();
  // This passes at once when no frame is expected, so the pause and the exact comparison after it
  // are what catch a surplus frame.
  EXPECT_TRUE(wait_until([&] { return figures.tx_frames.load() >= one.frames_sent; }, 3000ms));
  std::this_thread::sleep_for(100ms);  // nothing more leaves
  EXPECT_EQ(figures.tx_frames.load(), one.frames_sent);
  if (one.line != nullptr) {
    EXPECT_NE(drained(*session.core().render_diagnostics).find(one.line), std::string::npos);
  }
  if (one.reopens) {
    // The first call opened the original capture, so a second one proves the reopening.
    EXPECT_TRUE(wait_until([&] { return activation.calls.load() >= 2; }, 3000ms))
        << "the lost capture was not opened again";
  }
  session.stop();
  EXPECT_TRUE(session.finish(2000ms));
}

// 0x80000010 is 2147483664, which the expected line prints as a positive number. Flagged packets
// still count: one silent and one discontinuous give 2 frames. Overlong packets are dropped whole,
// so 4801, 0x80000001 and 480 frames leave 1 link frame, from the last packet.
INSTANTIATE_TEST_SUITE_P(
    ScriptedAnswers, WindowsCapture,
    ::testing::Values(CaptureCase{"buffer_size_above_2_31",
                                  0x80000010u,
                                  S_OK,
                                  periods(3),
                                  {},
                                  false,
                                  -1,
                                  3,
                                  "connected",
                                  "TX capture: pid 100, buf=2147483664frames"},
                      CaptureCase{"buffer_size_none", 0, S_OK, periods(3), {}, false, -1, 3},
                      CaptureCase{"buffer_size_failure",
                                  480,
                                  E_FAIL,
                                  periods(3),
                                  {},
                                  false,
                                  -1,
                                  3,
                                  "connected",
                                  "TX capture: pid 100, buf=unknown"},
                      CaptureCase{"silent_and_discontinuous",
                                  480,
                                  S_OK,
                                  {{S_OK, 480, AUDCLNT_BUFFERFLAGS_SILENT},
                                   {S_OK, 480, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY}},
                                  {},
                                  false,
                                  -1,
                                  2},
                      CaptureCase{"longer_than_the_bound",
                                  480,
                                  S_OK,
                                  {{S_OK, 4801, 0}, {S_OK, 0x80000001u, 0}, {S_OK, 480, 0}},
                                  {},
                                  false,
                                  -1,
                                  1,
                                  "connected",
                                  "TX capture: packet of 4801 frames dropped"},
                      CaptureCase{"get_buffer_invalidated_without_event",
                                  480,
                                  S_OK,
                                  periods(2),
                                  {S_OK, kInvalidated, S_OK},
                                  false,
                                  3,
                                  2,
                                  std::string(kTxErrorPrefix) + kErrorCaptureLost,
                                  nullptr,
                                  true},
                      CaptureCase{"release_buffer_invalidated",
                                  480,
                                  S_OK,
                                  periods(40),
                                  {S_OK, S_OK, kInvalidated},
                                  true,
                                  0,
                                  0,
                                  std::string(kTxErrorPrefix) + kErrorCaptureLost,
                                  nullptr,
                                  true}),
    [](const auto& info) { return std::string(info.param.what); });

// What a thread that keeps running finds after a use of the audio devices: a single-threaded
// apartment can be joined only when every CoInitializeEx of the use was matched by its
// CoUninitialize (an unmatched one leaves the thread in the multithreaded apartment, answering
// RPC_E_CHANGED_MODE). The commands run on threads that live on; the TX thread is checked on
// its own thread after its body returns.
HRESULT join_single_threaded_apartment() {
  const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, for a thread already in such an apartment, is a success too and needs its own
  // CoUninitialize; a refused join must not be matched by one. Callers compare with S_OK exactly,
  // so a leftover join of either kind fails the test.
  if (SUCCEEDED(joined)) CoUninitialize();
  return joined;
}

TEST(AudioThreadScope, EveryUseLeavesTheThreadAsItFoundIt) {
  scripted::Client client;
  client.capture.packets.assign(3, scripted::Packet{S_OK, 480, 0});
  ScriptedWindows windows(client);

  const std::function<void()> command_uses[] = {
      [&] { EXPECT_TRUE(get_devices(windows.windows).ok()); },
      [&] { EXPECT_TRUE(check_status(windows.windows).ok()); },
  };
  for (const auto& use : command_uses) {
    // Starts as a failure, so the check cannot pass unless the probe really ran.
    HRESULT after = E_FAIL;
    // Apartment membership belongs to the thread, so each command gets a fresh one. The join makes
    // `after` ready to read without an atomic.
    std::thread([&] {
      use();
      after = join_single_threaded_apartment();
    }).join();
    EXPECT_EQ(after, S_OK);
  }

  // Atomic because the session's worker writes it while this thread may still be running; declared
  // before the session, whose worker holds a reference to it.
  std::atomic<HRESULT> after_tx{E_FAIL};
  auto session = windows.start([&](SessionCore& core, platform::UdpSocket& socket) {
    const Status sent = run_tx(core, socket);
    // Runs after run_tx has returned but on the same thread, the one place where its COM calls can
    // be checked for balance.
    after_tx = join_single_threaded_apartment();
    return sent;
  });
  ASSERT_TRUE(session);
  // Waiting for all three packets to leave makes sure the capture was really in use before the
  // stop.
  EXPECT_TRUE(wait_until([&] { return session->core().figures.tx_frames.load() >= 3; }, 3000ms));
  session->stop();
  EXPECT_TRUE(session->finish(2000ms));
  EXPECT_EQ(after_tx.load(), S_OK);
}

}  // namespace
}  // namespace talvora
