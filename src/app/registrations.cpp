// The one list of subsystems that attach IPC command bodies.
//
// Each subsystem defines `void register_<folder>_commands()` in its own
// folder and calls ipc::register_sync / ipc::register_async there. When a
// subsystem lands, its slot below changes from the comment to the
// declaration and the call (one slot per subsystem, apart from the others, so
// branches that fill different slots merge without conflict).

#include <mutex>

#include "core/ipc/ipc.hpp"

void register_shell_commands();  // 1 shell: device location

void register_shell_quit_commands();  // 1 shell: quit coordination

void register_shell_update_commands();  // 1 shell: self-update

// 2 ipc

void register_approvals_commands();  // 3 approvals

void register_command_commands();  // 4 command

// 5 providers
void register_providers_commands();

void register_policy_commands();  // 6 policy

// 7 run
namespace native_agent_core {
void register_run_commands();
}

// 8 checks

// 9 tools

// 10 driver

// 11 worker

// 12 launch
namespace native_agent {
void register_launch_commands();
}

// 13 ui_config

// 14 local_runtime

// 15 workspace_files

// 16 recoverable_files
void register_recoverable_files_commands();

// 17 web_fetch

// 18 browser

// 19 browser_page

// 20 browser_tabs

// 21 browser_bridge

// 22 desktop_pointer

// 23 desktop_controls

// 24 desktop_text

void register_clipboard_commands();  // 25 clipboard

// 26 apps

// 27 capture

// 28 capture_batches

// 29 documents

// 30 notes

// 31 memory

// 32 history

// 33 sessions

// 34 schedules_once

// 35 schedules_recurring

// 36 calendars

// 37 google

// 38 children

// 39 team

// 40 skill_recording

// 41 skills

// 42 skill_runs

// 43 trace

// 44 workflows

// 45 github

// 46 github_actions

// 47 telegram

// 48 channels

// 49 mcp

// 50 remote

// 51 cluster

// 52 images

// 53 media

// 54 speech

// 55 info

// 56 pet

namespace ipc {

void register_all_commands() {
    static std::once_flag once;
    std::call_once(once, [] {
    register_shell_commands();  // 1 shell: device location

    register_shell_quit_commands();  // 1 shell: quit coordination

    register_shell_update_commands();  // 1 shell: self-update

    // 2 ipc

    register_approvals_commands();  // 3 approvals

    register_command_commands();  // 4 command

    // 5 providers
    register_providers_commands();

    register_policy_commands();  // 6 policy

    // 7 run
    native_agent_core::register_run_commands();

    // 8 checks

    // 9 tools

    // 10 driver

    // 11 worker

    // 12 launch
    native_agent::register_launch_commands();

    // 13 ui_config

    // 14 local_runtime

    // 15 workspace_files

    // 16 recoverable_files
    register_recoverable_files_commands();

    // 17 web_fetch

    // 18 browser

    // 19 browser_page

    // 20 browser_tabs

    // 21 browser_bridge

    // 22 desktop_pointer

    // 23 desktop_controls

    // 24 desktop_text

    register_clipboard_commands();  // 25 clipboard

    // 26 apps

    // 27 capture

    // 28 capture_batches

    // 29 documents

    // 30 notes

    // 31 memory

    // 32 history

    // 33 sessions

    // 34 schedules_once

    // 35 schedules_recurring

    // 36 calendars

    // 37 google

    // 38 children

    // 39 team

    // 40 skill_recording

    // 41 skills

    // 42 skill_runs

    // 43 trace

    // 44 workflows

    // 45 github

    // 46 github_actions

    // 47 telegram

    // 48 channels

    // 49 mcp

    // 50 remote

    // 51 cluster

    // 52 images

    // 53 media

    // 54 speech

    // 55 info

    // 56 pet

    });
}

}  // namespace ipc
