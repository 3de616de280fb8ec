/*
 * Opens Core Audio streams for the portable audio interface. Listing, endpoint activation and the
 * build number go through the function pointers in entry_, which is also handed to the loopback
 * activation. Each open call first obtains an activated client, then moves it into the stream or
 * capture object that owns it; a failure at any step returns as an error.
 */
#include "platform/windows/audio_system_wasapi.h"

#include "platform/os_version.h"
#include "platform/windows/process_loopback_activation.h"
#include "platform/windows/wasapi_process_capture.h"
#include "platform/windows/wasapi_render_stream.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace talvora::platform {

Status AudioSystemWasapi::initialize_thread() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, for a thread already in this apartment, is no failure and passes; it too must be
  // balanced by finish_thread().
  if (FAILED(result)) return windows::hresult_error(result);  // RPC_E_CHANGED_MODE among others
  return {};
}

void AudioSystemWasapi::finish_thread() {
  CoUninitialize();
}

Result<std::vector<OutputEndpoint>> AudioSystemWasapi::list_output_endpoints() {
  return entry_.list_endpoints();
}

Result<std::unique_ptr<RenderStream>> AudioSystemWasapi::open_render_stream(
    const OutputEndpoint& endpoint) {
  const auto id = windows::to_wide(endpoint.id);
  if (!id) return Error{"String conversion error: endpoint id is not valid UTF-8"};
  auto client = entry_.activate_endpoint(id->c_str());
  if (!client) return client.error();
  return std::unique_ptr<RenderStream>(
      std::make_unique<windows::WasapiRenderStream>(std::move(client).value()));
}

Result<std::unique_ptr<ProcessCapture>> AudioSystemWasapi::open_process_capture(
    std::uint32_t process_id) {
  const std::uint32_t build = entry_.build_number();
  // A build of 0 means unknown and goes on to the activation, which then decides. A known 18363 is
  // refused here, while 19041 passes.
  if (build != 0 && build < kProcessLoopbackMinimumBuild) {
    return Error{windows::needs_windows_2004_text(build)};
  }
  auto client = windows::activate_process_loopback(process_id, entry_);
  if (!client) return client.error();
  auto capture = windows::WasapiProcessCapture::open(std::move(client).value());
  if (!capture) return capture.error();
  return std::unique_ptr<ProcessCapture>(std::move(capture).value());
}

}  // namespace talvora::platform
