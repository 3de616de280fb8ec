// The loopback capture stream over a scripted IAudioClient / IAudioCaptureClient pair: what it
// asks of the client when it opens, and how it hands packets out (Wine cannot activate process
// loopback, so this is where the capture side is exercised).
#include <gtest/gtest.h>
#include <windows.h>
// ks.h needs windows.h first.
#include <ks.h>
#include <ksmedia.h>

#include <vector>

#include "platform/windows/com_ptr.h"
#include "platform/windows/wasapi_process_capture.h"
#include "platform/windows/windows_error.h"
#include "scripted_core_audio.h"

namespace talvora::platform::windows {
namespace {

using namespace std::chrono_literals;

using ScriptedPacket = scripted::Packet;

struct WasapiCaptureStream : ::testing::Test {
  Result<std::unique_ptr<WasapiProcessCapture>> open() {
    client.AddRef();  // the reference the stream takes over
    return WasapiProcessCapture::open(ComPtr<IAudioClient>(&client));
  }
  scripted::Client client;
};

TEST_F(WasapiCaptureStream, OpensASharedEventDrivenLoopbackStreamAtTheLinkFormat) {
  client.buffer_frames = 1056;
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(client.share_mode, AUDCLNT_SHAREMODE_SHARED);
  EXPECT_EQ(client.stream_flags, 0x88060000u);
  EXPECT_TRUE(client.durations_zero);
  EXPECT_TRUE(client.session_null);
  const WAVEFORMATEXTENSIBLE& format = client.requested;
  EXPECT_EQ(format.Format.wFormatTag, 0xFFFE);
  EXPECT_EQ(format.Format.nChannels, 2);
  EXPECT_EQ(format.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(format.Format.nAvgBytesPerSec, 384000u);
  EXPECT_EQ(format.Format.nBlockAlign, 8);
  EXPECT_EQ(format.Format.wBitsPerSample, 32);
  EXPECT_EQ(format.Format.cbSize, 22);
  EXPECT_EQ(format.Samples.wValidBitsPerSample, 32);
  EXPECT_EQ(format.dwChannelMask, 3u);
  EXPECT_TRUE(IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  EXPECT_NE(client.event, nullptr);
  ASSERT_TRUE(opened.value()->buffer_frames().ok());
  EXPECT_EQ(opened.value()->buffer_frames().value(), 1056u);

  // Starting and stopping reach the client; dropping the stream releases both interfaces.
  EXPECT_TRUE(opened.value()->start().ok());
  EXPECT_TRUE(opened.value()->stop().ok());
  EXPECT_EQ(client.logged(), (std::vector<std::string>{"Initialize", "Start", "Stop"}));
  opened.value().reset();
  EXPECT_EQ(client.references.load(), 1u);
  EXPECT_EQ(client.capture.references.load(), 1u);
}

TEST_F(WasapiCaptureStream, SetUpFailuresAreTheSystemsErrors) {
  client.buffer_size_result = E_FAIL;
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  // An unknown buffer size is not fatal: the caller falls back to its default.
  ASSERT_FALSE(opened.value()->buffer_frames().ok());
  EXPECT_EQ(static_cast<HRESULT>(opened.value()->buffer_frames().error().code), E_FAIL);

  scripted::Client refusing;
  refusing.initialize_result = AUDCLNT_E_UNSUPPORTED_FORMAT;
  refusing.AddRef();
  auto refused = WasapiProcessCapture::open(ComPtr<IAudioClient>(&refusing));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("Windows returned an error: ", 0), 0u)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("(0x88890008)"), std::string::npos);
  EXPECT_EQ(refusing.event, nullptr);  // nothing after a failed Initialize
}

TEST_F(WasapiCaptureStream, WaitsForThePeriodEvent) {
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  ProcessCapture& capture = *opened.value();
  auto idle = capture.wait_for_packet(20ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle.value());
  client.deliver();
  auto woken = capture.wait_for_packet(20ms);
  ASSERT_TRUE(woken.ok());
  EXPECT_TRUE(woken.value());
}

// The TX thread's drain: packets until an empty one, each released with its own frame count.
TEST_F(WasapiCaptureStream, HandsOutPacketsAsTheClientDeliversThem) {
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  ProcessCapture& capture = *opened.value();
  const HRESULT invalidated = static_cast<HRESULT>(kDeviceInvalidated);

  struct Case {
    const char* what;
    ScriptedPacket packet;
    bool ok;
    std::uint32_t frames;
    bool silent;
    bool invalidated;
  };
  const Case cases[] = {
      {"audio", {S_OK, 441, 0}, true, 441, false, false},
      {"discontinuity flag ignored",
       {S_OK, 480, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY},
       true,
       480,
       false,
       false},
      {"silence", {S_OK, 480, AUDCLNT_BUFFERFLAGS_SILENT}, true, 480, true, false},
      {"nothing pending", {AUDCLNT_S_BUFFER_EMPTY, 0, 0}, true, 0, false, false},
      {"failure", {E_FAIL, 0, 0}, false, 0, false, false},
      {"device gone", {invalidated, 0, 0}, false, 0, false, true},
  };
  std::vector<UINT32> expected_releases;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    client.capture.packets.push_back(one.packet);
    auto packet = capture.next_packet();
    ASSERT_EQ(packet.ok(), one.ok);
    if (!one.ok) {
      EXPECT_EQ(packet.error().device_invalidated, one.invalidated);
      EXPECT_EQ(static_cast<HRESULT>(packet.error().code), one.packet.result);
      continue;
    }
    EXPECT_EQ(packet->frames, one.frames);
    EXPECT_EQ(packet->silent, one.silent);
    if (one.frames > 0 && !one.silent) {
      ASSERT_EQ(packet->data, client.capture.samples.data());  // handed out without a copy
      EXPECT_EQ(packet->data[2 * one.frames - 1], 0.25f);
    } else {
      EXPECT_EQ(packet->data, nullptr);
    }
    EXPECT_TRUE(capture.release_packet(packet->frames).ok());
    // Only a packet GetBuffer handed out is released.
    if (one.packet.result == S_OK) expected_releases.push_back(one.frames);
  }
  EXPECT_EQ(client.capture.released, expected_releases);
}

}  // namespace
}  // namespace talvora::platform::windows
