// Linux-only pieces that the tests reach directly.
#pragma once

#include <string>

#include "platform.hpp"

namespace kavelin {

// Counts chrome, chromium and msedge processes under `procRoot` (normally
// "/proc") whose command line holds `needle`.
ProcessCount scanProcesses(const std::string& procRoot, const std::string& needle);

}  // namespace kavelin
