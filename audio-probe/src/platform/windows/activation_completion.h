// The completion handler of an asynchronous audio interface activation: it signals an event that
// the activating thread waits on. The platform calls it on a thread of its own, and requires of a
// handler passed from a multithreaded-apartment thread that it be agile: it answers IAgileObject
// and aggregates the free-threaded marshaler, so that any apartment gets the object itself rather
// than a proxy.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>

#include "platform/windows/com_ptr.h"
#include "platform/windows/event_handle.h"

namespace talvora::platform::windows {

class ActivationCompletion final : public IActivateAudioInterfaceCompletionHandler,
                                   public IAgileObject {
 public:
  static Result<ComPtr<ActivationCompletion>> create();

  // Waits at most `limit` for the platform to report the activation complete: true when it did,
  // false when the time ran out.
  Result<bool> wait(std::chrono::milliseconds limit) const;

  STDMETHODIMP QueryInterface(REFIID id, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override;

 private:
  explicit ActivationCompletion(EventHandle done) : done_(std::move(done)) {}
  ~ActivationCompletion() = default;

  std::atomic<ULONG> references_{1};
  EventHandle done_;
  ComPtr<IUnknown> marshaler_;  // the free-threaded marshaler's own IUnknown, aggregated
};

}  // namespace talvora::platform::windows
