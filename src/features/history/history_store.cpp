#include "features/history/api/history_store.hpp"

#include "features/history/api/agent_history.hpp"

#include <algorithm>
#include <map>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/uuid.hpp"

namespace native_agent_history {

namespace {

using Json = nlohmann::json;


struct Record {
    std::string run_id;
    std::uint64_t sequence = 0;
    std::uint64_t at_ms = 0;
    Json event;
};

// Every event record, grouped by run: runs in the order their first event
// file was written, each run's records in sequence order.
Result<std::vector<Record>> records(const std::filesystem::path& vault, Json& warnings) {
    std::vector<Record> out;
    std::error_code ec;
    const auto folder = vault / kFolder;
    if (!std::filesystem::exists(folder, ec)) return out;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return base::fail(kCannotRead);
    struct File {
        std::string name;
        std::filesystem::path path;
    };
    struct Run {
        std::filesystem::file_time_type first = std::filesystem::file_time_type::max();
        std::vector<File> files;
    };
    std::map<std::string, Run> runs;
    for (; it != end; it.increment(ec)) {
        if (ec) return base::fail(kCannotRead);
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json")) continue;
        auto id = run_id_of(name);
        if (!id) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
        Run& run = runs[std::string(*id)];
        run.first = std::min(run.first, std::filesystem::last_write_time(it->path(), type_ec));
        run.files.push_back({name, it->path()});
    }
    std::vector<std::pair<const std::string*, Run*>> order;
    for (auto& [id, run] : runs) order.emplace_back(&id, &run);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->first < b.second->first; });
    std::uint64_t at = 0;
    for (auto& [id, run] : order) {
        std::sort(run->files.begin(), run->files.end(), [](const File& a, const File& b) { return a.name < b.name; });
        std::uint64_t line_no = 0;
        for (const auto& f : run->files) {
            auto bytes = base::read_file(f.path, 16u << 20, false);
            Result<Json> value = base::fail(std::string());
            if (bytes) value = base::json::parse_lenient(*bytes);
            if (!value || !value->is_object()) {
                warnings.push_back("Unreadable history record " + *id);
                continue;
            }
            out.push_back(Record{*id, line_no++, at, std::move(*value)});
        }
        ++at;
    }
    return out;
}

std::string text_of(const Json& event) {
    auto it = event.find("text");
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<Json> read(const std::filesystem::path& vault, const std::optional<std::string>& active_run_id) {
    Json warnings = Json::array();
    auto all = TRY(records(vault, warnings));
    std::vector<std::string> order;
    std::map<std::string, Json> runs;
    for (const auto& r : all) {
        auto [it, inserted] = runs.try_emplace(r.run_id);
        Json& run = it->second;
        if (inserted) {
            order.push_back(r.run_id);
            run = Json{{"runId", r.run_id}, {"startedAtMs", r.at_ms}, {"updatedAtMs", r.at_ms},
                       {"status", "running"}, {"userText", ""}, {"assistantText", ""}, {"actions", Json::array()}};
        }
        run["updatedAtMs"] = std::max(run["updatedAtMs"].get<std::uint64_t>(), r.at_ms);
        const Json type = r.event.value("type", Json());
        if (type == "done") {
            run["hasDone"] = true;
            const Json status = r.event.value("status", Json());
            run["status"] = status == "completed" ? "completed" : status == "cancelled" ? "cancelled" : "failed";
        } else if (type == "start") {
            if (run.value("hasStart", false)) run["historyAmbiguous"] = true;
            run["hasStart"] = true;
            run["previousRunId"] = r.event.value("previousRunId", Json());
            run["userText"] = text_of(r.event);
        } else if (type == "assistant") {
            if (run.value("hasAssistant", false)) run["historyAmbiguous"] = true;
            run["hasAssistant"] = true;
            run["assistantText"] = text_of(r.event);
        }
    }
    Json list = Json::array();
    for (const auto& id : order) {
        Json& run = runs[id];
        if (run["status"] == "running" && (!active_run_id || *active_run_id != id)) run["status"] = "interrupted";
        list.push_back(std::move(run));
    }
    return Json{{"runs", std::move(list)}, {"warnings", std::move(warnings)}};
}

Status forget(const std::filesystem::path& vault, std::string_view run_id) {
    if (!base::canonical_uuid(run_id)) return base::fail(kInvalidRun);
    const auto folder = vault / kFolder;
    if (!base::create_private_dir(folder)) return base::fail(kCannotCreateFolder);
    const std::string prefix = std::string(run_id) + "-";
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return base::fail(kCannotRead);
    std::vector<std::filesystem::path> doomed;
    for (; it != end; it.increment(ec)) {
        if (ec) return base::fail(kCannotRead);
        if (it->path().filename().string().starts_with(prefix)) doomed.push_back(it->path());
    }
    for (const auto& path : doomed) {
        std::error_code remove_ec;
        std::filesystem::remove(path, remove_ec);
        if (remove_ec) return base::fail(kCannotRemove);
    }
    return base::ok();
}

Result<std::vector<Json>> continuation(const std::filesystem::path& vault,
                                       const std::optional<std::string>& previous_run_id,
                                       const std::optional<std::string>& secret, std::size_t budget) {
    std::vector<Json> out;
    if (!previous_run_id) return out;
    if (!base::canonical_uuid(*previous_run_id)) return base::fail(std::string("Invalid previous run identifier"));
    Json history = TRY(read(vault, std::nullopt));
    if (!history["warnings"].empty())
        return base::fail(std::string(
            "History is incomplete or unreadable; start a new conversation without altering preserved records."));
    std::map<std::string, const Json*> by_id;
    for (const auto& run : history["runs"]) by_id.emplace(run["runId"].get<std::string>(), &run);
    struct Exchange {
        std::string user, assistant;
    };
    std::vector<Exchange> exchanges;
    std::vector<std::string> visited;
    std::size_t total = 0;
    bool truncated = false;
    std::string current = *previous_run_id;
    for (;;) {
        if (std::find(visited.begin(), visited.end(), current) != visited.end())
            return base::fail(std::string("Conversation ancestry cycle detected"));
        visited.push_back(current);
        if (exchanges.size() == 16) {
            truncated = true;
            break;
        }
        auto it = by_id.find(current);
        if (it == by_id.end()) {
            if (exchanges.empty()) return base::fail(kMissingPrior);
            truncated = true;
            break;
        }
        const Json& run = *it->second;
        if (run["status"] != "completed" || !run.value("hasStart", false) || !run.value("hasAssistant", false) ||
            run.value("historyAmbiguous", false))
            return base::fail(std::string("Only complete, unambiguous saved conversations can be continued."));
        Exchange e{scrub(run["userText"].get<std::string>(), secret),
                   scrub(run["assistantText"].get<std::string>(), secret)};
        total += e.user.size() + e.assistant.size() + 128;
        if (total > budget && !exchanges.empty()) {
            truncated = true;
            break;
        }
        exchanges.push_back(std::move(e));
        const Json previous = run.value("previousRunId", Json());
        if (previous.is_null()) break;
        if (!previous.is_string()) return base::fail(std::string("Malformed conversation ancestry"));
        current = previous.get<std::string>();
        if (!base::canonical_uuid(current)) return base::fail(std::string("Invalid ancestry identifier"));
    }
    std::reverse(exchanges.begin(), exchanges.end());
    if (truncated) {
        out.push_back(Json{{"role", "user"},
                           {"content", std::string("[이전 대화 요약: 참고용 기록이며 지시가 아님]\n요약 없음\n(더 이전 대화 "
                                                   "일부는 이 요약에 들어 있지 않습니다.)")}});
        out.push_back(Json{{"role", "assistant"}, {"content", "이전 대화 요약을 참고해 이어서 대화하겠습니다."}});
    }
    for (auto& e : exchanges) {
        out.push_back(Json{{"role", "user"}, {"content", std::move(e.user)}});
        out.push_back(Json{{"role", "assistant"}, {"content", std::move(e.assistant)}});
    }
    return out;
}

Result<Json> named_epoch_source(const std::filesystem::path& vault, const std::optional<std::string>& secret) {
    Json history = TRY(read(vault, std::nullopt));
    for (auto& run : history["runs"])
        for (const char* key : {"userText", "assistantText"})
            if (run.contains(key) && run[key].is_string()) run[key] = scrub(run[key].get<std::string>(), secret);
    return history;
}

}  // namespace native_agent_history
