#include "platform/windows/activation_completion.h"

namespace talvora::platform::windows {

Result<ComPtr<ActivationCompletion>> ActivationCompletion::create() {
  auto done = EventHandle::create_auto_reset();
  if (!done) return done.error();
  return ComPtr<ActivationCompletion>(new ActivationCompletion(std::move(done).value()));
}

Status ActivationCompletion::wait() const {
  auto signalled = done_.wait(INFINITE);
  if (!signalled) return signalled.error();
  return {};
}

STDMETHODIMP ActivationCompletion::QueryInterface(REFIID id, void** object) {
  if (object == nullptr) return E_POINTER;
  if (id == __uuidof(IUnknown) || id == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
    *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
  } else if (id == __uuidof(IAgileObject)) {
    *object = static_cast<IAgileObject*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) ActivationCompletion::AddRef() {
  return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

STDMETHODIMP_(ULONG) ActivationCompletion::Release() {
  const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// The result is read from the operation the activating call returned; here we only wake it.
STDMETHODIMP ActivationCompletion::ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) {
  SetEvent(done_.get());
  return S_OK;
}

}  // namespace talvora::platform::windows
