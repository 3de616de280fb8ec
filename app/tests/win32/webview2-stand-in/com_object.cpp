#include "com_object.h"

#include <array>
#include <cstring>
#include <utility>

#include "host.h"
#include "platform/windows/wide_text.h"

namespace talvora::stand_in {

namespace {

constexpr std::size_t kMostSlots = 160;

// The slot number is a template argument, so each slot has its own function and can name itself in
// the log. It declares only the object pointer, whatever arguments the real method takes.
template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE unimplemented(void* self) {
  host().log(std::string("unimplemented ") + static_cast<ComObject*>(self)->name + " slot " +
             std::to_string(Slot));
  return E_NOTIMPL;
}

template <std::size_t... Slots>
constexpr std::array<void*, sizeof...(Slots)> unimplemented_slots(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void*>(&unimplemented<Slots>)...};
}

}  // namespace

void fill_unimplemented(void** slots, std::size_t count) {
  static const auto stubs = unimplemented_slots(std::make_index_sequence<kMostSlots>{});
  // A vtable larger than the stub table would be read past its end, so this stops the process;
  // raise kMostSlots for a larger interface.
  if (count > kMostSlots) std::abort();
  for (std::size_t slot = 0; slot < count; ++slot) slots[slot] = stubs[slot];
}

HRESULT STDMETHODCALLTYPE query_interface(void* self, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  auto* me = static_cast<ComObject*>(self);
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *me->iid)) {
    *object = self;
    add_ref(self);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE add_ref(void* self) {
  return ++static_cast<ComObject*>(self)->references;
}

ULONG STDMETHODCALLTYPE release(void* self) {
  auto* me = static_cast<ComObject*>(self);
  // The count is kept in a local because the object may be deleted before the return.
  const ULONG left = --me->references;
  if (left == 0) me->destroy(me);
  return left;
}

HRESULT co_task_string(std::wstring_view text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, text.data(), text.size() * sizeof(wchar_t));
  (*out)[text.size()] = L'\0';
  return S_OK;
}

std::wstring wide(std::string_view text) {
  return platform::windows::to_wide_replacing(text);
}
std::string utf8(std::wstring_view text) {
  return platform::windows::to_utf8_replacing(text);
}

}  // namespace talvora::stand_in
