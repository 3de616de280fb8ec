// The Windows backend against answers the system gives only on real machines, scripted at its
// boundary (scripted_core_audio.h): activations that fail or never complete, buffer sizes that
// cannot be right, a device that goes away with or without a further event.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/memory/memory_realtime.h"
#include "platform/windows/activation_completion.h"
#include "platform/windows/audio_system_wasapi.h"
#include "platform/windows/process_loopback_activation.h"
#include "platform/windows/wasapi_render_stream.h"
#include "platform/windows/windows_error.h"
#include "render.h"
#include "scripted_core_audio.h"

namespace talvora::platform::windows {
namespace {

using namespace std::chrono_literals;
const HRESULT kInvalidated = static_cast<HRESULT>(kDeviceInvalidated);

std::int64_t now_ns() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

struct ComThread : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
};

using ProcessLoopbackOpen = ComThread;

TEST_F(ProcessLoopbackOpen, EndsWithAClearErrorOrACapture) {
  scripted::Client client;
  struct Case {
    const char* what;
    std::uint32_t build;
    HRESULT call_result;
    bool completes;
    HRESULT activation_result;
    std::string error;  // empty: a capture opens
  };
  const Case cases[] = {
      {"Windows 10 1909", 18363, S_OK, true, S_OK, needs_windows_2004_text(18363)},
      {"never completes", 19041, S_OK, false, S_OK, activation_timed_out_text(300ms)},
      {"refused at once", 19045, E_ACCESSDENIED, true, S_OK, "(0x80070005)"},
      {"completes with a failure", 19045, S_OK, true, E_OUTOFMEMORY, "(0x8007000E)"},
      {"completes", 22631, S_OK, true, S_OK, ""},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    scripted::Activation activation;
    activation.call_result = one.call_result;
    activation.completes = one.completes;
    activation.operation.activation_result = one.activation_result;
    activation.operation.client = &client;
    scripted::next_activation = &activation;
    scripted::build = one.build;

    AudioSystemWasapi audio(scripted::entry(300ms));
    auto capture = audio.open_process_capture(4242);
    if (one.error.empty()) {
      ASSERT_TRUE(capture.ok()) << capture.error().message;
      EXPECT_EQ(activation.device, L"VAD\\Process_Loopback");
    } else {
      ASSERT_FALSE(capture.ok());
      EXPECT_NE(capture.error().message.find(one.error), std::string::npos)
          << capture.error().message;
    }
    if (activation.handler != nullptr) {
      // A completion after the wait gave up finds the handler alive, and wakes nobody.
      if (!one.completes) activation.handler->ActivateCompleted(&activation.operation);
      activation.handler->Release();
    }
  }
}

// Handed from this multithreaded apartment to a single-threaded one, the handler arrives as itself
// (the free-threaded marshaler), not as a proxy the system would have to call back through.
TEST_F(ProcessLoopbackOpen, CompletionHandlerIsFreeThreaded) {
  auto completion = ActivationCompletion::create();
  ASSERT_TRUE(completion.ok());
  IUnknown* const handler =
      static_cast<IActivateAudioInterfaceCompletionHandler*>(completion->get());
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(handler->QueryInterface(__uuidof(IMarshal), marshal.put_void()), S_OK);

  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(
                __uuidof(IActivateAudioInterfaceCompletionHandler), handler, &stream),
            S_OK);
  void* arrived = nullptr;
  std::thread([&] {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    (void)CoGetInterfaceAndReleaseStream(stream, __uuidof(IActivateAudioInterfaceCompletionHandler),
                                         &arrived);
    if (arrived != nullptr) static_cast<IUnknown*>(arrived)->Release();
    CoUninitialize();
  }).join();
  EXPECT_EQ(arrived, static_cast<void*>(static_cast<IActivateAudioInterfaceCompletionHandler*>(
                         completion->get())));
}

using RenderStreamStart = ComThread;

// The buffer is filled with silence before the stream starts, and a buffer size that cannot be
// right falls back to one the render thread can allocate for.
TEST_F(RenderStreamStart, BelievesOnlyAPlausibleBufferSizeAndPrefillsBeforeStarting) {
  struct Case {
    const char* what;
    UINT32 frames;
    HRESULT result;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"engine's answer", 1056, S_OK, 1056},
      {"none", 0, S_OK, WasapiRenderStream::kFallbackBufferFrames},
      {"above 2^31", 0x80000001u, S_OK, WasapiRenderStream::kFallbackBufferFrames},
      {"failure", 480, E_FAIL, WasapiRenderStream::kFallbackBufferFrames},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    scripted::Client client;
    client.buffer_frames = one.frames;
    client.buffer_size_result = one.result;
    client.AddRef();
    WasapiRenderStream stream{ComPtr<IAudioClient>(&client)};
    ASSERT_TRUE(stream.initialize().ok());
    EXPECT_EQ(stream.buffer_frames(), one.expected);
    ASSERT_TRUE(stream.start().ok());
    ASSERT_TRUE(stream.stop().ok());
    const std::string frames = std::to_string(one.expected);
    const std::vector<std::string> expected{"Initialize", "GetBuffer " + frames,
                                            "ReleaseBuffer " + frames + " silent", "Start", "Stop"};
    EXPECT_EQ(client.logged(), expected);
  }
}

// Where the client and the driver offer a shared-mode period below the default, the stream runs at
// the smallest; any refusal leaves the plain stream at the default period.
TEST_F(RenderStreamStart, RunsAtTheSmallestEnginePeriodWhereOffered) {
  struct Case {
    const char* what;
    std::optional<scripted::EnginePeriods> periods;
    std::vector<std::string> initialized;
    std::uint32_t period;
  };
  const Case cases[] = {
      {"no IAudioClient3", std::nullopt, {"Initialize"}, 480},
      {"smaller period offered",
       scripted::EnginePeriods{S_OK, 480, 128, S_OK},
       {"InitializeSharedAudioStream 128"},
       128},
      {"driver refuses it",
       scripted::EnginePeriods{S_OK, 480, 128, AUDCLNT_E_UNSUPPORTED_FORMAT},
       {"InitializeSharedAudioStream 128", "Initialize"},
       480},
      {"no smaller period", scripted::EnginePeriods{S_OK, 480, 480, S_OK}, {"Initialize"}, 480},
      {"periods not told", scripted::EnginePeriods{E_NOTIMPL, 0, 0, S_OK}, {"Initialize"}, 480},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    scripted::Client client;
    client.periods = one.periods;
    client.AddRef();
    WasapiRenderStream stream{ComPtr<IAudioClient>(&client)};
    ASSERT_TRUE(stream.initialize().ok());
    EXPECT_EQ(client.logged(), one.initialized);
    EXPECT_EQ(stream.period_frames(), one.period);
    EXPECT_EQ(client.references.load(), 2u);  // the stream's own, and no other left behind
  }
}

// The render thread on a scripted endpoint that goes away after a few periods, in each of the
// ways it does on real machines; every one ends the session as a lost device, and the thread
// leaves the component model as it found it.
TEST(RenderDeviceLoss, EveryWayOfGoingAwayIsReportedAsLost) {
  struct Case {
    const char* what;
    scripted::Answers faulted;
    bool signals_after_fault;
  };
  const Case cases[] = {
      {"invalidated, no further event", {kInvalidated, S_OK, S_OK}, false},
      {"stops signalling, calls still succeed", {S_OK, S_OK, S_OK}, false},
      {"padding invalidated", {kInvalidated, S_OK, S_OK}, true},
      {"GetBuffer invalidated", {S_OK, kInvalidated, S_OK}, true},
      {"ReleaseBuffer invalidated", {S_OK, S_OK, kInvalidated}, true},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    scripted::Client client;
    client.periods_before_fault = 5;
    client.faulted = one.faulted;
    client.signals_after_fault = one.signals_after_fault;
    scripted::render_client = &client;

    auto [producer, consumer] = make_sample_ring(kSampleRingCapacity);
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto diagnostics = std::make_shared<DiagnosticQueue>();
    RenderInputs inputs{"Scripted Output",
                        std::move(consumer),
                        std::make_shared<std::atomic<bool>>(false),
                        running,
                        std::make_shared<AudioSystemWasapi>(scripted::entry()),
                        std::make_shared<MemoryRealtimeScheduler>(),
                        diagnostics};
    std::promise<HRESULT> apartment_after;
    auto apartment = apartment_after.get_future();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto ended = std::async(std::launch::async, [&] {
      const Status result = run_render(std::move(inputs));
      // Left as found: this thread may now join a single-threaded apartment.
      const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      if (SUCCEEDED(joined)) CoUninitialize();
      apartment_after.set_value(joined);
      return result;
    });
    const bool noticed = ended.wait_for(5s) == std::future_status::ready;
    if (!noticed) {
      running->store(false);  // do not leave the thread behind
      ended.wait();
      (void)::testing::internal::GetCapturedStdout();
      (void)::testing::internal::GetCapturedStderr();
    }
    ASSERT_TRUE(noticed) << "the loss was never noticed";
    const std::int64_t reported_ns = now_ns();
    // The thread prints its queued lines as it leaves. Taken before any check, so that a
    // failure's message is not swallowed with them.
    (void)::testing::internal::GetCapturedStdout();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended.get().ok());
    EXPECT_FALSE(running->load());
    EXPECT_EQ(apartment.get(), S_OK);
    EXPECT_EQ(errors, "RX render: device desconectado\n");
    // Reported, not asserted: the time from the fault to the thread's end.
    std::printf("%s: lost after %lld ms\n", one.what,
                static_cast<long long>((reported_ns - client.faulted_at_ns.load()) / 1000000));
  }
}

}  // namespace
}  // namespace talvora::platform::windows
