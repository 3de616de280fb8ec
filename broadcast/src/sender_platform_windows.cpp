#ifdef _WIN32

#include <winsock2.h>

#include "platform/windows/windows_error.h"
#include "sender_platform.h"

namespace talvora::broadcast {

// Started once for the process and never cleaned up, like the session's own sockets. libshout's
// shout_init() starts Winsock too but cannot say when that failed; this can.
Status start_networking() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return platform::windows::os_error(static_cast<unsigned long>(result));
  return {};
}

// A Winsock send to a closed connection fails with WSAECONNRESET or WSAECONNABORTED; there is
// no signal to block or take.
void block_broken_pipe() {}
void take_broken_pipe() {}

}  // namespace talvora::broadcast

#endif
