// A COM object for one WebView2 handler interface (an IUnknown with one Invoke), calling a
// std::function. Handlers are called on the UI thread; the reference count is atomic anyway
// because WebView2 may release them elsewhere.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace talvora::app {

template <typename Interface, typename... Args>
class ComCallback final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // Returned with one reference, which the caller owns.
  static Interface* make(REFIID iid, Function function) {
    return new ComCallback(iid, std::move(function));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, iid_) || IsEqualIID(riid, IID_IUnknown)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // A handler must not let an exception into WebView2's frames.
    try {
      return function_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ComCallback(REFIID iid, Function function) : iid_(iid), function_(std::move(function)) {}
  virtual ~ComCallback() = default;

  IID iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};

}  // namespace talvora::app
