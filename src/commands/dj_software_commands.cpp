#include "commands/dj_software_commands.h"

namespace talvora {

namespace {
Error unavailable(const char* command) {
  return Error{std::string(command) + " is not available on this build"};
}
}  // namespace

Result<Json> check_status(const platform::Platform&) { return unavailable("check_status"); }
Result<Json> get_devices(const platform::Platform&) { return unavailable("get_devices"); }
Result<Json> get_rekordbox_versions(const platform::Platform&) {
  return unavailable("get_rekordbox_versions");
}
Result<Json> get_wasapi_mode(const std::string&, const platform::Platform&) {
  return unavailable("get_wasapi_mode");
}
Result<Json> set_wasapi_mode(bool, const std::string&, const platform::Platform&) {
  return unavailable("set_wasapi_mode");
}

}  // namespace talvora
