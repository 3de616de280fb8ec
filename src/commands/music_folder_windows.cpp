/*
 * Asks the Windows shell for the user's Music folder, creating it if missing, and turns a failure
 * into an Error with context.
 */
#ifdef _WIN32

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "commands/music_folder.h"
#include "platform/windows/windows_error.h"

namespace talvora {

Result<std::filesystem::path> music_folder() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Music, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(result)) {
    // The shell requires this release even when the call fails.
    CoTaskMemFree(folder);
    Error error = platform::windows::hresult_error(result);
    error.message = "the Music folder could not be found: " + error.message;
    return error;
  }
  // Copies the text, so the buffer can be freed next.
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path;
}

}  // namespace talvora

#endif
