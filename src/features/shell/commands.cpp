// The shell's own IPC command bodies.

#include "core/ipc/ipc.hpp"
#include "features/shell/location.hpp"

void register_shell_commands() { os::location::register_commands(); }
