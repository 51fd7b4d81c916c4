#pragma once
// What the browser tools last read in a run: the extension's page snapshot of
// each tab and the screen reader's snapshot of the browser window. An action
// may only use refs of its run's latest read, so these live per run and go
// when the run's pass ends.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace native_browser_extension {

// The latest page snapshot of one tab in this run (replaces the previous one).
void remember_turn_snapshot(std::string_view run_id, std::string_view tab_id, nlohmann::json snapshot);
std::optional<nlohmann::json> turn_snapshot(std::string_view run_id, std::string_view tab_id);
// Drops every page snapshot of the run.
void clear_turn_snapshots(std::string_view run_id);

}  // namespace native_browser_extension

namespace native_browser_screen {

// The latest browser-window snapshot of this run (replaces the previous one).
void remember_turn_snapshot(std::string_view run_id, nlohmann::json snapshot);
std::optional<nlohmann::json> turn_snapshot(std::string_view run_id);
// Drops the run's browser-window snapshot.
void clear_turn_snapshot(std::string_view run_id);

}  // namespace native_browser_screen
