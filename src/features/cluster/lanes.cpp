#include "features/cluster/api/lanes.hpp"

#include <utility>
#include <vector>

#include "base/poisonable.hpp"

namespace native_cluster {

namespace {
using Table = std::vector<std::pair<std::string, native_agent_core::RunRef>>;
base::Poisonable<Table>& table() {
    static base::Poisonable<Table> t;
    return t;
}
}  // namespace

void track_lane_run(std::string_view helper, const native_agent_core::RunRef& run) {
    auto guard = table().lock();
    if (!guard) return;
    Table& t = guard->get();
    std::erase_if(t, [](const auto& entry) { return entry.second->finished.load(); });
    t.emplace_back(std::string(helper), run);
}

void cancel_helper_runs(std::string_view helper) {
    auto guard = table().lock();
    if (!guard) return;
    for (auto& [name, run] : guard->get())
        if (name == helper && !run->finished.load()) run->request_cancel();
}

}  // namespace native_cluster
