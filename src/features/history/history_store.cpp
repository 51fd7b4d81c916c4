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

Result<std::vector<Record>> records(const std::filesystem::path& vault, Json& warnings) {
    std::vector<Record> out;
    std::error_code ec;
    const auto folder = vault / kFolder;
    if (!std::filesystem::exists(folder, ec)) return out;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return base::fail(kCannotRead);
    struct File {
        std::filesystem::file_time_type time;
        std::filesystem::path path;
    };
    std::vector<File> files;
    for (; it != end; it.increment(ec)) {
        if (ec) return base::fail(kCannotRead);
        if (it->path().extension() != ".jsonl") continue;
        files.push_back({std::filesystem::last_write_time(it->path(), ec), it->path()});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.time < b.time; });
    std::uint64_t order = 0;
    for (const auto& f : files) {
        const std::string run_id = f.path.stem().string();
        auto bytes = base::read_file(f.path, 16u << 20, false);
        if (!bytes) {
            warnings.push_back("Unreadable history record " + run_id);
            continue;
        }
        std::size_t line_no = 0;
        for (std::size_t at = 0; at < bytes->size();) {
            std::size_t nl = bytes->find('\n', at);
            if (nl == std::string::npos) nl = bytes->size();
            std::string_view line(bytes->data() + at, nl - at);
            at = nl + 1;
            if (line.empty()) continue;
            auto value = base::json::parse_lenient(line);
            if (!value || !value->is_object()) {
                warnings.push_back("Unreadable history record " + run_id);
                continue;
            }
            out.push_back(Record{run_id, line_no++, order, std::move(*value)});
        }
        ++order;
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
    std::error_code ec;
    std::filesystem::create_directories(vault / kFolder, ec);
    if (ec) return base::fail(kCannotCreateFolder);
    std::filesystem::remove(file_of(vault, run_id), ec);
    if (ec) return base::fail(kCannotRemove);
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

}  // namespace native_agent_history
