// The per-run snapshots of the browser tools.

#include "features/browser_bridge/api/turn_snapshots.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace {

// Keyed by (run id, tab id); the window snapshot uses an empty tab id.
struct Snapshots {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, nlohmann::json, std::less<>> by_run;

    void put(std::string_view run, std::string_view tab, nlohmann::json snapshot) {
        std::lock_guard guard(lock);
        by_run[{std::string(run), std::string(tab)}] = std::move(snapshot);
    }
    std::optional<nlohmann::json> get(std::string_view run, std::string_view tab) {
        std::lock_guard guard(lock);
        auto at = by_run.find(std::pair{std::string(run), std::string(tab)});
        if (at == by_run.end()) return std::nullopt;
        return at->second;
    }
    void clear(std::string_view run) {
        std::lock_guard guard(lock);
        auto from = by_run.lower_bound(std::pair{std::string(run), std::string()});
        auto to = from;
        while (to != by_run.end() && to->first.first == run) ++to;
        by_run.erase(from, to);
    }
};

Snapshots& pages() {
    static Snapshots s;
    return s;
}
Snapshots& windows() {
    static Snapshots s;
    return s;
}

}  // namespace

namespace native_browser_extension {

void remember_turn_snapshot(std::string_view run_id, std::string_view tab_id, nlohmann::json snapshot) {
    pages().put(run_id, tab_id, std::move(snapshot));
}
std::optional<nlohmann::json> turn_snapshot(std::string_view run_id, std::string_view tab_id) {
    return pages().get(run_id, tab_id);
}
void clear_turn_snapshots(std::string_view run_id) { pages().clear(run_id); }

}  // namespace native_browser_extension

namespace native_browser_screen {

void remember_turn_snapshot(std::string_view run_id, nlohmann::json snapshot) {
    windows().put(run_id, "", std::move(snapshot));
}
std::optional<nlohmann::json> turn_snapshot(std::string_view run_id) { return windows().get(run_id, ""); }
void clear_turn_snapshot(std::string_view run_id) { windows().clear(run_id); }

}  // namespace native_browser_screen
