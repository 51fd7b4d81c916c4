// The context epoch: which runs of a session's chain go to the model as prior
// exchanges, and a fingerprint of the whole chain's text. Deterministic: the
// same history and request always give the same epoch, byte for byte.

#include <set>

#include "base/uuid.hpp"
#include "features/sessions/api/named_sessions.hpp"

namespace native_named_sessions::epoch {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxSource = 2097152;

bool canonical(std::string_view id) {
    auto c = base::canonical_uuid(id);
    return c && *c == id;
}

}  // namespace

bool Epoch::valid() const {
    if (recent > 8 || included.size() != recent || excluded.size() > 32 || sourceHash.size() != 64) return false;
    if (!hex(sourceHash)) return false;
    std::set<std::string> seen;
    for (const auto* list : {&excluded, &included})
        for (const auto& id : *list) {
            if (!canonical(id)) return false;
            seen.insert(id);
        }
    return seen.size() == excluded.size() + included.size();
}

Json Epoch::to_json() const {
    return Json{{"recent", recent}, {"sourceHash", sourceHash}, {"included", included}, {"excluded", excluded}};
}

Result<Selection> select(const std::vector<std::string>& ids, const Json& source, std::uint8_t recent) {
    if (recent > 8 || ids.size() < recent || ids.size() > 32)
        return base::fail(std::string("Choose the latest 0..8 existing complete exchanges; no automatic selection"));
    auto warnings = source.find("warnings");
    if (!source.is_object() || warnings == source.end() || !warnings->is_array() || !warnings->empty())
        return base::fail(std::string("Saved source history incomplete; preserve records and stop"));
    auto runs = source.find("runs");
    if (runs == source.end() || !runs->is_array()) return base::fail(std::string("Saved source history missing"));

    Json exchanges = Json::array();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::string& id = ids[k];
        if (!base::canonical_uuid(id) || std::count(ids.begin(), ids.end(), id) != 1)
            return base::fail(std::string("Invalid or duplicated source run"));
        const Json* found = nullptr;
        int matches = 0;
        for (const auto& run : *runs) {
            if (!run.is_object()) continue;
            auto rid = run.find("runId");
            if (rid != run.end() && rid->is_string() && rid->get_ref<const std::string&>() == id) {
                found = &run;
                ++matches;
            }
        }
        if (matches != 1) return base::fail(std::string("Exact source run missing or duplicated"));
        const Json& run = *found;
        auto previous = run.find("previousRunId");
        const bool has_previous = previous != run.end() && previous->is_string();
        if (k == 0 ? has_previous : (!has_previous || previous->get_ref<const std::string&>() != ids[k - 1]))
            return base::fail(std::string("Source run ancestry does not match the named session journal"));
        auto is_true = [&](const char* key) {
            auto it = run.find(key);
            return it != run.end() && it->is_boolean() && it->get<bool>();
        };
        auto worker = run.find("workerSource");
        if (run.value("status", Json()) != "completed" || !is_true("hasStart") || !is_true("hasAssistant") ||
            is_true("historyAmbiguous") || is_true("workflowSequence") || (worker != run.end() && !worker->is_null()))
            return base::fail(std::string("Only complete ordinary named-session source text may be selected"));
        auto user = run.find("userText");
        if (user == run.end() || !user->is_string()) return base::fail(std::string("Source user text missing"));
        auto assistant = run.find("assistantText");
        if (assistant == run.end() || !assistant->is_string())
            return base::fail(std::string("Source assistant text missing"));
        exchanges.push_back(Json{{"runId", id}, {"userText", *user}, {"assistantText", *assistant}});
    }
    std::string serialized;
    try {
        serialized = exchanges.dump();
    } catch (...) {
        return base::fail(std::string("Cannot encode source review"));
    }
    if (serialized.size() > kMaxSource)
        return base::fail(std::string("Full local source preview exceeds 2MiB; nothing truncated"));

    Selection out;
    out.epoch.recent = recent;
    out.epoch.sourceHash = digest(serialized);
    const std::size_t excluded = ids.size() - recent;
    out.epoch.excluded.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(excluded));
    out.epoch.included.assign(ids.begin() + static_cast<std::ptrdiff_t>(excluded), ids.end());
    if (!out.epoch.valid()) return base::fail(std::string("Invalid selected context epoch"));
    Json included = Json::array(), left_out = Json::array();
    for (std::size_t k = 0; k < exchanges.size(); ++k) {
        if (k < excluded) {
            left_out.push_back(exchanges[k]);
            continue;
        }
        included.push_back(exchanges[k]);
        out.messages.push_back(Json{{"role", "user"}, {"content", exchanges[k]["userText"]}});
        out.messages.push_back(Json{{"role", "assistant"}, {"content", exchanges[k]["assistantText"]}});
    }
    out.review = Json{{"epoch", out.epoch.to_json()},
                      {"includedExactExchanges", std::move(included)},
                      {"excludedExactExchangesLocalOnly", std::move(left_out)},
                      {"notice", kNotice}};
    return out;
}

}  // namespace native_named_sessions::epoch
