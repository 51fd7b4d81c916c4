#include "features/team/api/agents.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/poisonable.hpp"
#include "base/thread.hpp"

namespace native_agents {

namespace {

using Json = nlohmann::json;

base::Poisonable<int>& store_lock() {
    static base::Poisonable<int> lock;
    return lock;
}

std::filesystem::path file(const std::filesystem::path& vault) { return vault / kStoreFile; }

// The store as plain JSON; nothing when it is missing or unreadable.
std::optional<Json> load(const std::filesystem::path& vault) {
    auto bytes = base::read_file_if_exists(file(vault));
    if (!bytes || !*bytes) return std::nullopt;
    auto value = base::json::parse_strict(**bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return *value;
}

Status save(const std::filesystem::path& vault, const Json& store) {
    return base::write_atomic(file(vault), base::json::dump(store, base::json::Style::pretty));
}

template <class F>
void each_agent(Json& store, F&& f) {
    for (const char* list : {"agents", "dismissedAgents"}) {
        auto it = store.find(list);
        if (it == store.end() || !it->is_array()) continue;
        for (auto& agent : *it)
            if (agent.is_object()) f(agent);
    }
}

std::vector<std::string> runs_of(const Json& agent) {
    std::vector<std::string> out;
    auto it = agent.find("runs");
    if (it == agent.end() || !it->is_array()) return out;
    for (const auto& r : *it)
        if (r.is_string()) out.push_back(r.get<std::string>());
    return out;
}

bool id_is(const Json& agent, std::string_view id) {
    auto it = agent.find("id");
    return it != agent.end() && it->is_string() && it->get<std::string>() == id;
}

}  // namespace

bool exists(const std::filesystem::path& vault, std::string_view agent_id) {
    auto store = load(vault);
    if (!store) return false;
    auto it = store->find("agents");
    if (it == store->end() || !it->is_array()) return false;
    for (const auto& agent : *it)
        if (agent.is_object() && id_is(agent, agent_id)) return true;
    return false;
}

std::optional<std::string> run_owner(const std::filesystem::path& vault, std::string_view run_id) {
    auto store = load(vault);
    if (!store) return std::nullopt;
    std::optional<std::string> owner;
    each_agent(*store, [&](Json& agent) {
        if (owner) return;
        for (const auto& r : runs_of(agent))
            if (r == run_id && agent.contains("id") && agent["id"].is_string()) owner = agent["id"].get<std::string>();
    });
    return owner;
}

Status record_run(const std::filesystem::path& vault, std::string_view agent_id, std::string_view run_id) {
    auto guard = TRY(store_lock().lock_or(kTeamUnavailable));
    auto store = load(vault);
    if (!store) return base::fail(std::string("Cannot read the team store."));
    bool found = false;
    each_agent(*store, [&](Json& agent) {
        if (found || !id_is(agent, agent_id)) return;
        found = true;
        if (!agent.contains("runs") || !agent["runs"].is_array()) agent["runs"] = Json::array();
        agent["runs"].push_back(std::string(run_id));
    });
    if (!found) return base::fail(std::string("That agent no longer exists."));
    return save(vault, *store);
}

std::vector<std::pair<std::string, std::string>> agents_with_history(const std::filesystem::path& vault) {
    std::vector<std::pair<std::string, std::string>> out;
    auto store = load(vault);
    if (!store) return out;
    each_agent(*store, [&](Json& agent) {
        if (!agent.contains("id") || !agent["id"].is_string()) return;
        for (const auto& r : runs_of(agent)) out.emplace_back(r, agent["id"].get<std::string>());
    });
    return out;
}

void forget_run(const std::filesystem::path& vault, std::string_view run_id) {
    auto guard = store_lock().lock();
    if (!guard) return;
    auto store = load(vault);
    if (!store) return;
    each_agent(*store, [&](Json& agent) {
        auto it = agent.find("runs");
        if (it == agent.end() || !it->is_array()) return;
        Json kept = Json::array();
        for (const auto& r : *it)
            if (!(r.is_string() && r.get<std::string>() == run_id)) kept.push_back(r);
        *it = std::move(kept);
    });
    (void)save(vault, *store);
}

Result<std::size_t> clear_introductions(const std::filesystem::path& vault) {
    std::error_code ec;
    if (!std::filesystem::exists(file(vault), ec)) return std::size_t{0};
    auto guard = TRY(store_lock().lock_or(kTeamUnavailable));
    auto store = load(vault);
    if (!store) return base::fail(std::string("Cannot read the team store."));
    std::size_t with_text = 0;
    each_agent(*store, [&](Json& agent) {
        auto it = agent.find("introduction");
        if (it == agent.end()) return;
        if (it->is_object() && it->contains("text") && (*it)["text"].is_string()) ++with_text;
        agent.erase("introduction");
    });
    TRY(save(vault, *store));
    return with_text;
}

std::optional<std::string> last_run(const std::filesystem::path& vault, std::string_view agent_id) {
    auto store = load(vault);
    if (!store) return std::nullopt;
    std::optional<std::string> out;
    each_agent(*store, [&](Json& agent) {
        if (out || !id_is(agent, agent_id)) return;
        auto runs = runs_of(agent);
        if (!runs.empty()) out = runs.back();
    });
    return out;
}

Result<Json> with(const std::filesystem::path& vault, const Update& update) {
    auto guard = store_lock().lock();
    if (!guard) return base::fail(kTeamUnavailable);
    std::error_code ec;
    std::optional<Json> store;
    if (!std::filesystem::exists(file(vault), ec)) store = Json{{"agents", Json::array()}, {"dismissedAgents", Json::array()}};
    else store = load(vault);
    if (!store) return base::fail(std::string("Cannot read the team store."));
    Json result = TRY(update(*store));
    TRY(save(vault, *store));
    return result;
}

namespace {

struct PumpState {
    PumpPass pass;
    bool running = false;
};
base::Poisonable<PumpState>& pump_state() {
    static base::Poisonable<PumpState> state;
    return state;
}

}  // namespace

void set_pump_pass(PumpPass pass) {
    if (auto guard = pump_state().lock()) guard->get().pass = std::move(pass);
}

void pump(const platform::shell::App& app) {
    PumpPass pass;
    {
        auto guard = pump_state().lock();
        if (!guard || guard->get().running || !guard->get().pass) return;
        guard->get().running = true;
        pass = guard->get().pass;
    }
    auto started = base::spawn_thread({.name = "team-pump"}, [app, pass] {
        pass(app);
        if (auto guard = pump_state().lock()) guard->get().running = false;
    });
    if (started) started->detach();
    else if (auto guard = pump_state().lock()) guard->get().running = false;
}

}  // namespace native_agents
