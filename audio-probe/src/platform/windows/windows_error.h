// Failures of Windows calls as error values: the system's message with the code.
#pragma once

#include <cstdint>

#include "result.h"

namespace talvora::platform::windows {

inline constexpr std::uint32_t kDeviceInvalidated = 0x88890004;  // AUDCLNT_E_DEVICE_INVALIDATED

// "Windows returned an error: <system message> (0x%08X)", only the code when the system has no
// message for it. Device loss is marked on the error, not left to be found in the text.
Error hresult_error(long hresult);

// A Win32 or Winsock error number: "<system message> (os error N)".
Error os_error(unsigned long code);

}  // namespace talvora::platform::windows
