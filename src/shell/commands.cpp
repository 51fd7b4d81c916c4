// The shell's own IPC command bodies.

#include "ipc/ipc.hpp"
#include "shell/os/location.hpp"

void register_shell_commands() { os::location::register_commands(); }
