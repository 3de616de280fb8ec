#include "platform/windows/core_audio_entry.h"

#include <propvarutil.h>

#include "platform/os_version.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace talvora::platform::windows {

namespace {

// PKEY_Device_FriendlyName. The toolchain's header only declares it (the definition needs
// INITGUID in exactly one file), so it is spelled out here with its documented value.
constexpr PROPERTYKEY kDeviceFriendlyName{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Frees a string the component model allocated.
struct CoTaskText {
  wchar_t* text = nullptr;
  ~CoTaskText() { CoTaskMemFree(text); }
};

struct PropertyValue {
  PROPVARIANT value;
  PropertyValue() { PropVariantInit(&value); }
  ~PropertyValue() { PropVariantClear(&value); }
};

Result<ComPtr<IMMDeviceEnumerator>> device_enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  const HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          __uuidof(IMMDeviceEnumerator), enumerator.put_void());
  if (FAILED(result)) return hresult_error(result);
  return enumerator;
}

// PKEY_Device_FriendlyName as UTF-8; none when it cannot be read or is not valid UTF-16.
std::optional<std::string> friendly_name(IMMDevice& device) {
  ComPtr<IPropertyStore> properties;
  if (FAILED(device.OpenPropertyStore(STGM_READ, properties.put()))) return std::nullopt;
  PropertyValue name;
  if (FAILED(properties->GetValue(kDeviceFriendlyName, &name.value))) return std::nullopt;
  CoTaskText text;
  if (FAILED(PropVariantToStringAlloc(name.value, &text.text))) return std::nullopt;
  auto converted = to_utf8(text.text);
  if (!converted) return std::nullopt;
  return std::move(converted).value();
}

}  // namespace

std::uint32_t windows_build_number() {
  return os_version().windows_build.value_or(0);
}

Result<std::vector<OutputEndpoint>> list_render_endpoints() {
  auto enumerator = device_enumerator();
  if (!enumerator) return enumerator.error();
  ComPtr<IMMDeviceCollection> collection;
  HRESULT result =
      (*enumerator)->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put());
  if (FAILED(result)) return hresult_error(result);
  UINT count = 0;
  result = collection->GetCount(&count);
  if (FAILED(result)) return hresult_error(result);

  std::vector<OutputEndpoint> endpoints;
  endpoints.reserve(count);
  for (UINT index = 0; index < count; ++index) {
    // An endpoint that cannot be read is listed without a name, like one whose name cannot be
    // read: the callers decide (the catalogue fails, the controller scan skips it).
    ComPtr<IMMDevice> device;
    CoTaskText id;
    if (FAILED(collection->Item(index, device.put())) || FAILED(device->GetId(&id.text))) {
      endpoints.push_back(OutputEndpoint{});
      continue;
    }
    endpoints.push_back(OutputEndpoint{to_utf8_replacing(id.text), friendly_name(*device.get())});
  }
  return endpoints;
}

Result<ComPtr<IAudioClient>> activate_render_endpoint(const wchar_t* id) {
  auto enumerator = device_enumerator();
  if (!enumerator) return enumerator.error();
  ComPtr<IMMDevice> device;
  HRESULT result = (*enumerator)->GetDevice(id, device.put());
  if (FAILED(result)) return hresult_error(result);
  ComPtr<IAudioClient> client;
  result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(result)) return hresult_error(result);
  return client;
}

}  // namespace talvora::platform::windows
