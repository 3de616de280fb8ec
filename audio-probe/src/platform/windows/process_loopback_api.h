// Process-loopback activation (audioclientactivationparams.h of the Windows SDK, which documents
// it from build 20348; Windows 10 2004, build 19041, already accepts it). mingw-w64 10's headers
// do not declare it yet. Kept in our namespace so that a toolchain that gains the real
// declarations does not clash with these.
#pragma once

#include <windows.h>

#include <cstddef>

namespace talvora::platform::windows {

enum AUDIOCLIENT_ACTIVATION_TYPE {
  AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
  AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
};

enum PROCESS_LOOPBACK_MODE {
  PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
  PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
};

struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
  DWORD TargetProcessId;
  PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
};

struct AUDIOCLIENT_ACTIVATION_PARAMS {
  AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
  union {
    AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
  };
};

// The device path ActivateAudioInterfaceAsync takes for process loopback.
inline constexpr wchar_t VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK[] = L"VAD\\Process_Loopback";

static_assert(sizeof(AUDIOCLIENT_ACTIVATION_TYPE) == 4 && sizeof(PROCESS_LOOPBACK_MODE) == 4);
static_assert(sizeof(AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS) == 8);
static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == 12);
static_assert(offsetof(AUDIOCLIENT_ACTIVATION_PARAMS, ProcessLoopbackParams) == 4);

}  // namespace talvora::platform::windows
