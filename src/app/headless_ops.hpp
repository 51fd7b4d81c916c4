#pragma once
// The application's own operations of the headless line protocol: the command
// listing and the scripting of the simulated platform services.

#include "platform/shell/headless.hpp"

namespace run {
void add_headless_operations(platform::shell::HeadlessBackend& backend);
}
