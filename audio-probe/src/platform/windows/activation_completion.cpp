/*
 * Lets a thread block until an asynchronous activation reports completion. create() builds the
 * reference-counted handler with its event and marshaler, the platform's call to ActivateCompleted
 * signals the event, and wait() returns on that signal or at the limit. References held by either
 * side keep the object alive, so a late completion after a time-out can still signal a valid
 * event.
 */
#include "platform/windows/activation_completion.h"

#include "platform/windows/windows_error.h"

namespace talvora::platform::windows {

Result<ComPtr<ActivationCompletion>> ActivationCompletion::create() {
  auto done = EventHandle::create_auto_reset();
  if (!done) return done.error();
  // The count starts at 1 and ComPtr adopts that reference without adding one, so a marshaler
  // failure below also deletes the object.
  ComPtr<ActivationCompletion> completion(new ActivationCompletion(std::move(done).value()));
  // The marshaler holds no reference on its outer object, so this makes no cycle.
  const HRESULT result = CoCreateFreeThreadedMarshaler(
      static_cast<IActivateAudioInterfaceCompletionHandler*>(completion.get()),
      completion->marshaler_.put());
  if (FAILED(result)) return hresult_error(result);
  return completion;
}

Result<bool> ActivationCompletion::wait(std::chrono::milliseconds limit) const {
  return done_.wait(static_cast<DWORD>(limit.count()));
}

STDMETHODIMP ActivationCompletion::QueryInterface(REFIID id, void** object) {
  if (object == nullptr) return E_POINTER;
  if (id == __uuidof(IUnknown) || id == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
    *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
  } else if (id == __uuidof(IAgileObject)) {
    *object = static_cast<IAgileObject*>(this);
  } else if (id == __uuidof(IMarshal) && marshaler_) {
    // Returns without the AddRef below: the aggregated marshaler counts its interfaces on this
    // outer object already, and a second count would leak it.
    return marshaler_->QueryInterface(id, object);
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
  // Release ordering publishes each holder's writes and acquire lets the last one see them before
  // deleting.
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
