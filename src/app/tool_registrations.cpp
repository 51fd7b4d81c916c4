// The one list of subsystems that attach tool-family arms to the routers.
//
// Each subsystem defines `void register_<folder>_tool_families()` in its own
// folder and calls native_agent::register_family there. One slot per
// subsystem, apart from the others, so branches that fill different slots
// merge without conflict.

#include <mutex>

#include "core/tools/tool_family.hpp"

void register_tools_tool_families();               // 9 tools: read, write, edit, command, process
void register_workspace_files_tool_families();     // 15 workspace_files
void register_recoverable_files_tool_families();   // 16 recoverable_files
void register_web_fetch_tool_families();           // 17 web_fetch

namespace native_agent {

void register_all_tool_families() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_tools_tool_families();
        register_workspace_files_tool_families();
        register_recoverable_files_tool_families();
        register_web_fetch_tool_families();
    });
}

}  // namespace native_agent
