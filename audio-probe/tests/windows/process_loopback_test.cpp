// Process-loopback activation: the parameters handed to the platform, and the activation itself,
// which must come back as a value (a client on Windows 10 2004 and later; an error under Wine,
// whose audio stack has no process-loopback device).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/os_version.h"
#include "platform/windows/audio_system_wasapi.h"
#include "platform/windows/process_loopback_activation.h"

namespace talvora::platform::windows {
namespace {

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(ProcessLoopbackActivation, ParametersAreTheTwelveDocumentedBytesInABlob) {
  AUDIOCLIENT_ACTIVATION_PARAMS params = process_loopback_params(0x12345678);
  std::array<unsigned char, 12> bytes{};
  std::memcpy(bytes.data(), &params, bytes.size());
  // Process loopback (1), the target process id, include the target's process tree (0).
  const std::array<unsigned char, 12> expected{1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);

  const PROPVARIANT blob = activation_blob(params);
  EXPECT_EQ(blob.vt, 65);  // VT_BLOB
  EXPECT_EQ(blob.blob.cbSize, 12u);
  EXPECT_EQ(static_cast<const void*>(blob.blob.pBlobData), static_cast<const void*>(&params));
  EXPECT_EQ(std::wstring(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK), L"VAD\\Process_Loopback");
}

// The system's own activation, whatever build the system claims to be.
TEST(ProcessLoopbackActivation, ActivationEndsWithAValue) {
  AudioSystemWasapi audio;
  ASSERT_TRUE(audio.initialize_thread().ok());
  auto client = activate_process_loopback(GetCurrentProcessId(), CoreAudioEntry{});
  if (running_under_wine()) {
    // Wine calls the completion handler with "file not found" for the device path.
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message.rfind("Windows returned an error: ", 0), 0u)
        << client.error().message;
    EXPECT_NE(client.error().code, 0);
    EXPECT_FALSE(client.error().device_invalidated);
  } else {
    ASSERT_TRUE(client.ok()) << client.error().message;
  }
  audio.finish_thread();
}

// Below build 19041 the capture says which Windows it needs (the project's Wine prefix claims
// Windows 7); from it on, the capture opens on Windows.
TEST(ProcessLoopbackActivation, OpeningACaptureChecksTheRealBuild) {
  AudioSystemWasapi audio;
  ASSERT_TRUE(audio.initialize_thread().ok());
  const std::uint32_t build = windows_build_number();
  EXPECT_GT(build, 0u);
  auto capture = audio.open_process_capture(GetCurrentProcessId());
  if (build < kProcessLoopbackMinimumBuild) {
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().message, needs_windows_2004_text(build));
  } else if (!running_under_wine()) {
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    EXPECT_TRUE(capture.value()->buffer_frames().ok());
    EXPECT_TRUE(capture.value()->start().ok());
    EXPECT_TRUE(capture.value()->stop().ok());
  }
  std::printf("build %u\n", build);
  audio.finish_thread();
}

TEST(ProcessLoopbackActivation, ThreadSetUpIsTheMultithreadedApartment) {
  AudioSystemWasapi audio;
  EXPECT_TRUE(audio.initialize_thread().ok());
  EXPECT_TRUE(audio.initialize_thread().ok());  // already set up: still a success
  // A thread in a single-threaded apartment cannot join the multithreaded one.
  Status refused;
  std::thread([&] {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    refused = audio.initialize_thread();
  }).join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(static_cast<HRESULT>(refused.error().code), RPC_E_CHANGED_MODE);
}

}  // namespace
}  // namespace talvora::platform::windows
