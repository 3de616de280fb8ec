// COM objects of the stand-in, built on the C form of the SDK's interfaces: an object is a
// vtable pointer followed by our fields, and every method the shell does not use answers
// E_NOTIMPL and is written to the log, so a shell that starts relying on one is noticed.
#pragma once

// The build defines CINTERFACE for every file of the stand-in: the headers then give each interface
// as a struct of function pointers.
#ifndef CINTERFACE
#error "the stand-in is built with CINTERFACE defined"
#endif
#include <windows.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunknown-pragmas"
#include <WebView2.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvora::stand_in {

// The fields every object starts with. `vtable` must stay first: COM reads it there.
struct ComObject {
  const void* vtable = nullptr;
  const char* name = "";
  const IID* iid = nullptr;  // the one interface answered besides IUnknown
  std::atomic<ULONG> references{1};
  void (*destroy)(ComObject*) = nullptr;
};

// Fills every slot of a vtable with a method that logs "unimplemented <name> slot <n>" and fails.
void fill_unimplemented(void** slots, std::size_t count);

HRESULT STDMETHODCALLTYPE query_interface(void* self, REFIID iid, void** object);
ULONG STDMETHODCALLTYPE add_ref(void* self);
ULONG STDMETHODCALLTYPE release(void* self);

// A vtable of interface type Vtbl whose IUnknown part works and whose other methods are
// unimplemented until `fill` sets them.
template <typename Vtbl, typename Fill>
Vtbl make_vtable(Fill fill) {
  Vtbl table{};
  fill_unimplemented(reinterpret_cast<void**>(&table), sizeof(Vtbl) / sizeof(void*));
  table.QueryInterface = reinterpret_cast<decltype(table.QueryInterface)>(&query_interface);
  table.AddRef = reinterpret_cast<decltype(table.AddRef)>(&add_ref);
  table.Release = reinterpret_cast<decltype(table.Release)>(&release);
  fill(table);
  return table;
}

// Makes an object of type T (derived from ComObject) with one reference.
template <typename T, typename Vtbl>
T* make_object(const Vtbl* vtable, const char* name, const IID& iid) {
  T* object = new T();
  object->vtable = vtable;
  object->name = name;
  object->iid = &iid;
  object->destroy = [](ComObject* self) { delete static_cast<T*>(self); };
  return object;
}

// The object behind an interface pointer this stand-in handed out.
template <typename T, typename Interface>
T& self(Interface* pointer) {
  return *static_cast<T*>(reinterpret_cast<ComObject*>(pointer));
}

// A string the caller frees with CoTaskMemFree, as WebView2 hands them out.
HRESULT co_task_string(std::wstring_view text, LPWSTR* out);

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);

}  // namespace talvora::stand_in
