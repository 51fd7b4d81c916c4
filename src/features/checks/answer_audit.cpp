#include "features/checks/answer_audit.hpp"

#include <array>
#include <deque>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "features/checks/byte_budget.hpp"
#include "features/checks/request_classifiers.hpp"
#include "features/checks/text.hpp"

namespace native_agent_core::answer_audit {

using nlohmann::json;

namespace {

const json& member(const json& v, const char* key) {
    static const json null;
    if (!v.is_object()) return null;
    auto it = v.find(key);
    return it == v.end() ? null : *it;
}

bool accepted_only(std::string_view tool, const json& r) {
    const json& accepted = member(r, "accepted");
    const json& verified = member(r, "completionVerified");
    const json& running = member(r, "running");
    const json& status = member(r, "status");
    if (accepted.is_boolean() && accepted.get<bool>()) return true;
    if (verified.is_boolean() && !verified.get<bool>()) return true;
    if (running.is_boolean() && running.get<bool>()) return true;
    if (tool.ends_with("_preview")) return true;
    if (status.is_string())
        for (std::string_view s : {"accepted", "pending", "running", "preview", "queued"})
            if (status == s) return true;
    return false;
}

std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, base::utf8::floor_boundary(s, n))); }

std::optional<std::uint64_t> parse_id(std::string_view w) {
    if (w.starts_with('+')) w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::string_view call_state(std::string_view tool, const json& arguments, const json& result, const PlanGate& gate) {
    if (tool_failed(result)) return kFailed;
    if (confirms_effect(tool, arguments, result, gate)) return kCompleted;
    if (accepted_only(tool, result)) return kAccepted;
    if (has_tool_evidence(tool, result)) return kObserved;
    return kUnverified;
}

Audit Audit::start(std::optional<std::string_view> saved_memory) {
    Audit a;
    if (saved_memory && !base::text::trim(*saved_memory).empty()) {
        a.record("saved_memory", kObserved, *saved_memory);
        a.baseline = 1;
    }
    return a;
}

void Audit::record(std::string_view tool, std::string_view state, std::string_view text) {
    json r = json::object();
    r["id"] = receipts.size() + 1;
    r["tool"] = tool;
    r["state"] = state;
    r["excerpt"] = cut(text, kExcerptBytes);
    r["partial"] = text.size() > kExcerptBytes;
    receipts.push_back(std::move(r));
}

std::optional<json> Audit::messages(std::string_view request, const json& conversation, std::string_view draft,
                                    std::uint64_t budget) const {
    std::deque<std::string> prior;
    if (conversation.is_array())
        for (auto it = conversation.rbegin(); it != conversation.rend() && prior.size() < kPriorMessages; ++it) {
            const json& role = member(*it, "role");
            const json& content = member(*it, "content");
            if (role.is_string() && role == "user" && content.is_string())
                prior.push_front(cut(content.get_ref<const std::string&>(), kPriorBytes));
        }
    std::deque<json> sent;
    std::size_t first = receipts.size() > kReceiptsSent ? receipts.size() - kReceiptsSent : 0;
    for (std::size_t i = first; i < receipts.size(); ++i) sent.push_back(receipts[i]);

    for (;;) {
        json user = json::object();
        user["request"] = request;
        user["priorUserContext"] = json(std::vector<std::string>(prior.begin(), prior.end()));
        user["draft"] = draft;
        user["receipts"] = json(std::vector<json>(sent.begin(), sent.end()));
        json msgs = json::array({json{{"role", "system"}, {"content", kAuditorPrompt}},
                                 json{{"role", "user"}, {"content", text::compact(user)}}});
        auto charge = message_byte_charge(msgs);
        if (charge && *charge <= budget) return msgs;
        if (!prior.empty())
            prior.pop_front();
        else if (!sent.empty())
            sent.pop_front();
        else
            return std::nullopt;
    }
}

bool Audit::blocks_tool(std::string_view tool) const {
    if (!revising) return false;
    static constexpr std::array<std::string_view, 16> kReadOnly = {
        "read", "grep", "glob", "weather", "tab_read", "tab_list", "web_fetch", "calculate", "web_search",
        "tool_schema", "system_check", "market_quote", "calendar_feed", "cluster_status", "solve_equation",
        "currency_exchange"};
    for (auto t : kReadOnly)
        if (t == tool) return false;
    return true;
}

bool supported(const json& reply, const json& messages, bool strict) {
    if (!reply.is_object() || reply.size() != 2) return false;
    const json& type = member(reply, "type");
    const json& txt = member(reply, "text");
    if (!type.is_string() || type != "final" || !txt.is_string()) return false;

    std::vector<std::string_view> words;
    std::string_view s = txt.get_ref<const std::string&>();
    std::size_t i = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (i < s.size()) {
        while (i < s.size() && ws(s[i])) ++i;
        std::size_t b = i;
        while (i < s.size() && !ws(s[i])) ++i;
        if (i > b) words.push_back(s.substr(b, i - b));
    }
    if (words.empty()) return false;
    if (words[0] == "LIMITED") return words.size() == 1;
    if (words[0] == "PLAIN") return words.size() == 1 && !strict;
    bool done = words[0] == "DONE";
    if (!done && words[0] != "FACTS") return false;

    if (!messages.is_array() || messages.size() < 2) return false;
    const json& content = member(messages[1], "content");
    if (!content.is_string()) return false;
    json user = json::parse(content.get_ref<const std::string&>(), nullptr, false);
    if (user.is_discarded()) return false;
    const json& receipts = member(user, "receipts");
    if (!receipts.is_array()) return false;
    std::size_t cited = words.size() - 1;
    if (cited < 1 || cited > kReceiptsSent) return false;
    for (std::size_t w = 1; w < words.size(); ++w) {
        auto id = parse_id(words[w]);
        if (!id) return false;
        bool found = false;
        for (const auto& r : receipts) {
            const json& rid = member(r, "id");
            const json& state = member(r, "state");
            if (!(rid.is_number_unsigned() || rid.is_number_integer()) || rid.get<std::int64_t>() < 0 ||
                rid.get<std::uint64_t>() != *id || !state.is_string())
                continue;
            if (state == "completed" || (!done && state == "observed")) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

Decision Audit::step(std::string_view request, const json& conversation, std::string_view draft,
                     std::optional<std::uint64_t> conversation_budget, const StepHooks& hooks) {
    std::uint64_t budget = kAuditBudget;
    if (conversation_budget && *conversation_budget < budget) budget = *conversation_budget;
    auto msgs = messages(request, conversation, draft, budget);
    if (!msgs) return Decision::unverified;

    if (hooks.emit) hooks.emit(json{{"state", "started"}});
    if (hooks.in_progress) hooks.in_progress(true);
    auto started = base::mono_now();
    Result<json> reply = hooks.call_model ? hooks.call_model(*msgs) : base::fail(std::string("no model call"));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::mono_now() - started).count();
    if (hooks.in_progress) hooks.in_progress(false);
    if (hooks.emit) hooks.emit(json{{"state", "finished"}, {"elapsedMs", elapsed}});
    if (!reply) return Decision::unverified;

    bool strict = receipts.size() > baseline || needs_fact_check(request) || needs_fresh_info(request) ||
                  !required_tools(request).empty();
    if (supported(*reply, *msgs, strict)) return Decision::deliver;
    if (!revising) {
        revising = true;
        return Decision::revise;
    }
    return Decision::unverified;
}

}  // namespace native_agent_core::answer_audit
