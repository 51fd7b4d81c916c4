// The shell's own IPC command bodies.

#include "ipc/ipc.hpp"

void register_shell_commands() {}
