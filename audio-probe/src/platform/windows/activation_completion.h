// The completion handler of an asynchronous audio interface activation: it signals an event that
// the activating thread waits on. It is agile (IAgileObject), which the platform requires of a
// handler passed from a multithreaded-apartment thread; the platform calls it on a thread of its
// own.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <mmdeviceapi.h>

#include <atomic>

#include "platform/windows/com_ptr.h"
#include "platform/windows/event_handle.h"

namespace talvora::platform::windows {

class ActivationCompletion final : public IActivateAudioInterfaceCompletionHandler,
                                   public IAgileObject {
 public:
  static Result<ComPtr<ActivationCompletion>> create();

  // Waits, without a time limit, until the platform reported the activation complete.
  Status wait() const;

  STDMETHODIMP QueryInterface(REFIID id, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override;

 private:
  explicit ActivationCompletion(EventHandle done) : done_(std::move(done)) {}
  ~ActivationCompletion() = default;

  std::atomic<ULONG> references_{1};
  EventHandle done_;
};

}  // namespace talvora::platform::windows
