#pragma once
// What an agent run learns of a remote computer this one is connected to as
// a viewer. The remote desktop is not built yet: nothing is ever connected.

#include <optional>
#include <string>

namespace native_remote_agent {

// "A remote computer '{}' is connected ({}). To work on it use remote_view
// first, then {}." while one is connected; otherwise nothing.
std::optional<std::string> prompt_line();

}  // namespace native_remote_agent
