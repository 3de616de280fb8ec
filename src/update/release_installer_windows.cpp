#include <windows.h>

#include <cstdlib>

#include "update/release_installer.h"

namespace talvora::update {
namespace fs = std::filesystem;

Result<ReleaseInstaller> ReleaseInstaller::for_this_program(Language language) {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (!local || !*local)
    return Error{say(language, "LOCALAPPDATA no está definido", "LOCALAPPDATA is not set")};
  return ReleaseInstaller(fs::path(local) / L"Talvora" / L"updates", language);
}

fs::path ReleaseInstaller::release_file(const std::string& version) const {
  return root_ / ("Talvora_" + version + "_x64-setup.exe");
}

Status ReleaseInstaller::install(const fs::path& verified_release, const std::string&) {
  // The installer replaces Talvora.exe, which is busy while this process runs: it is started on
  // restart, as this process ends.
  staged_ = verified_release;
  return {};
}

Status ReleaseInstaller::start_installed() const {
  if (staged_.empty())
    return Error{
        say(language_, "no hay ninguna actualización instalada", "no update is installed")};
  // /UPDATE: wait for this process to let go of Talvora.exe, then start the new version.
  std::wstring command = L"\"" + staged_.wstring() + L"\" /S /UPDATE";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(staged_.c_str(), command.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &process))
    return Error::os(
        say(language_, "no se pudo iniciar el instalador ", "could not start the installer ") +
            staged_.string(),
        static_cast<long>(GetLastError()));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

void ReleaseInstaller::remove_previous() const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root_, error))
    if (entry.path().extension() == L".exe") fs::remove(entry.path(), error);
}

}  // namespace talvora::update
