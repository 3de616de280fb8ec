// The relay's counters as a Prometheus page.
#pragma once

#include <string>

#include "relay_server.h"

namespace talvora::relay {

std::string metrics_page(const RelaySnapshot& snapshot);

}  // namespace talvora::relay
