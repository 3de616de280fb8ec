/*
 * Turns the asynchronous activation of a process-loopback audio client into one blocking call. The
 * target process goes into a parameter block, a PROPVARIANT points at that block, and a completion
 * handler lets the calling thread wait for the system's answer. Only after that wait is the
 * operation asked for its result, which is then queried for IAudioClient. Failure at any step ends
 * the call with an error.
 */
#include "platform/windows/process_loopback_activation.h"

#include <mmdeviceapi.h>

#include "platform/os_version.h"
#include "platform/windows/activation_completion.h"
#include "platform/windows/windows_error.h"

namespace talvora::platform::windows {

AUDIOCLIENT_ACTIVATION_PARAMS process_loopback_params(std::uint32_t process_id) {
  AUDIOCLIENT_ACTIVATION_PARAMS params{};
  params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  params.ProcessLoopbackParams.TargetProcessId = process_id;
  params.ProcessLoopbackParams.ProcessLoopbackMode =
      PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
  return params;
}

PROPVARIANT activation_blob(AUDIOCLIENT_ACTIVATION_PARAMS& params) {
  PROPVARIANT blob{};
  blob.vt = VT_BLOB;
  blob.blob.cbSize = sizeof params;
  blob.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
  return blob;
}

std::string needs_windows_2004_text(std::uint32_t build) {
  return "process loopback capture needs Windows 10 version 2004 (build " +
         std::to_string(kProcessLoopbackMinimumBuild) + ") or later; this is build " +
         std::to_string(build);
}

std::string activation_timed_out_text(std::chrono::milliseconds limit) {
  return "process loopback activation did not complete within " + std::to_string(limit.count()) +
         " ms";
}

Result<ComPtr<IAudioClient>> activate_process_loopback(std::uint32_t process_id,
                                                       const CoreAudioEntry& entry) {
  AUDIOCLIENT_ACTIVATION_PARAMS params = process_loopback_params(process_id);
  PROPVARIANT blob = activation_blob(params);
  auto completion = ActivationCompletion::create();
  if (!completion) return completion.error();

  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  HRESULT result =
      entry.activate_interface(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient), &blob,
                               completion->get(), operation.put());
  // Success here means only that the request was accepted; the outcome of the activation itself is
  // read from the operation below.
  if (FAILED(result)) return hresult_error(result);
  // The wait has three outcomes: an error if waiting failed, false if the limit passed, and true
  // once the handler was called.
  auto done = (*completion)->wait(entry.activation_limit);
  if (!done) return done.error();
  if (!*done) return Error{activation_timed_out_text(entry.activation_limit)};
  if (!operation) return hresult_error(E_POINTER);

  // Two results are checked: the return value says whether the outcome could be read, and this one
  // whether the activation worked. Starting at E_FAIL keeps an unwritten value from passing as
  // success.
  HRESULT activation = E_FAIL;
  ComPtr<IUnknown> activated;
  result = operation->GetActivateResult(&activation, activated.put());
  if (FAILED(result)) return hresult_error(result);
  if (FAILED(activation)) return hresult_error(activation);
  if (!activated) return hresult_error(E_NOINTERFACE);

  ComPtr<IAudioClient> client;
  result = activated->QueryInterface(__uuidof(IAudioClient), client.put_void());
  if (FAILED(result)) return hresult_error(result);
  return client;
}

}  // namespace talvora::platform::windows
