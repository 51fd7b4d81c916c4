#pragma once
// The seam through which the quit coordinator answers the shell's exit
// requests. The application's run-event hook asks it; the coordinator installs
// itself at start-up. Without one, every exit request is allowed.

#include <functional>

#include "platform/shell/shell.hpp"

namespace run {

struct QuitCoordinator {
    // Asked on every exit request; true lets the exit proceed, false refuses it
    // (the coordinator finishes the quit later with App::exit).
    std::function<bool(platform::shell::App&)> request;
    // Runs on the final exit event, before the exit clean-up.
    std::function<void(platform::shell::App&)> cancel_and_clean;
};
void set_quit_coordinator(QuitCoordinator coordinator);

// The installed coordinator's answer to an exit request (true without one).
bool quit_request(platform::shell::App& app);
// The installed coordinator's last step on the exit event (nothing without one).
void quit_cancel_and_clean(platform::shell::App& app);

}  // namespace run
