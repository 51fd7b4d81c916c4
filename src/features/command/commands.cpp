// The command runner's IPC commands and quit hook.
#include "features/command/direct_run.hpp"

void register_command_commands() { native_direct_run::register_commands(); }
