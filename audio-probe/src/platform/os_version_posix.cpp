/*
 * Builds the version record outside Windows: the name comes from the os-release file, the version
 * from uname, and windows_build stays unset.
 */
#ifndef _WIN32

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "platform/os_version.h"

namespace talvora::platform {

OsVersion os_version() {
  OsVersion version;
  // /etc/os-release, or /usr/lib/os-release where a system has only that one.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    const std::string content = text.str();
    auto name = os_release_value(content, "PRETTY_NAME");
    if (!name) name = os_release_value(content, "NAME");
    if (name) version.name = *name;
    // The first file that opens settles it, even if it holds neither key.
    break;
  }
  utsname system{};
  if (uname(&system) == 0) {
    version.version = std::string(system.sysname) + " " + system.release + " " + system.machine;
    // Without a name from os-release, the kernel's system name is used.
    if (version.name.empty()) version.name = system.sysname;
  }
  return version;
}

}  // namespace talvora::platform

#endif
