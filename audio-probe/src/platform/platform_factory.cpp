#include "platform/platform.h"

namespace talvora::platform {

// Placeholder until the backends land.
Platform make_default_platform() { return Platform{}; }

}  // namespace talvora::platform
