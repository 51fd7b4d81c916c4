#include "core/ipc/main_window.hpp"

#include <algorithm>
#include <cmath>

namespace run {

namespace {

constexpr double kMarginFraction = 0.08;
constexpr double kMarginXMin = 24, kMarginXMax = 48;
constexpr double kMarginYMin = 32, kMarginYMax = 64;
constexpr double kMaxWindowWidth = 1480, kMaxWindowHeight = 980;

// The lower bound wins when the range is empty (a work area smaller than the minimum).
double clamp_low_wins(double x, double lo, double hi) { return std::max(lo, std::min(x, hi)); }

}  // namespace

std::optional<FitTarget> fit_target(const platform::shell::Monitor& monitor) {
    double scale = std::isfinite(monitor.scale) && monitor.scale > 0 ? monitor.scale : 1.0;
    double w = monitor.work_width / scale;
    double h = monitor.work_height / scale;
    if (!(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0)) return std::nullopt;
    double width = clamp_low_wins(w - clamp_low_wins(kMarginFraction * w, kMarginXMin, kMarginXMax),
                                  kMinWindowWidth, kMaxWindowWidth);
    double height = clamp_low_wins(h - clamp_low_wins(kMarginFraction * h, kMarginYMin, kMarginYMax),
                                   kMinWindowHeight, kMaxWindowHeight);
    return FitTarget{width, height};
}

Status configure_main_window_for_display(const platform::shell::Window& window) {
    std::optional<platform::shell::Monitor> monitor;
    if (auto current = window.current_monitor(); current && *current) {
        monitor = **current;
    } else if (auto primary = window.primary_monitor(); primary && *primary) {
        monitor = **primary;
    }
    std::optional<FitTarget> target = monitor ? fit_target(*monitor) : std::nullopt;

    if (auto s = window.set_resizable(true); !s)
        return base::fail("Failed to enable main window resizing: " + s.error());
    if (auto s = window.set_min_size(kMinWindowWidth, kMinWindowHeight); !s)
        return base::fail("Failed to set main window minimum size: " + s.error());
    if (!target) return base::ok();  // keeps its configured size and place
    if (auto s = window.set_size(target->width, target->height); !s)
        return base::fail("Failed to fit main window to display: " + s.error());
    (void)window.center();
    return base::ok();
}

void reveal_main_window(const platform::shell::App& app) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace run
