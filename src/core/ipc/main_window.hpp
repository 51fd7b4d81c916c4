#pragma once
// Fitting the main window to its display and bringing it forward.

#include <optional>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace run {

inline constexpr double kMinWindowWidth = 480;
inline constexpr double kMinWindowHeight = 640;

struct FitTarget {
    double width;
    double height;
};

// The size the main window takes on a monitor (logical points), or none when
// the monitor's work area is unusable.
std::optional<FitTarget> fit_target(const platform::shell::Monitor& monitor);

// Makes the window resizable with the minimum size and, when a monitor is
// known, fits and centres it. Errors: "Failed to enable main window resizing: …",
// "Failed to set main window minimum size: …", "Failed to fit main window to display: …".
Status configure_main_window_for_display(const platform::shell::Window& window);

// Shows, unminimizes and focuses the window "main" when it exists; never fails.
void reveal_main_window(const platform::shell::App& app);

}  // namespace run
