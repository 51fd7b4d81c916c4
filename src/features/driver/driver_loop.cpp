// The turn loop: opening, one model reply per turn read as one directive,
// the host notes for unreadable replies, the step and time limits, and the
// small steps every directive handler shares.

#include <algorithm>
#include <ctime>

#include "features/driver/driver_state.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace native_agent_core {

using driver_detail::Driver;

Result<std::string> drive_native_run_with_scoped_receipts(DriverInput input) {
    Driver driver(input);
    return driver.run();
}

namespace driver_detail {
namespace {

constexpr std::string_view kBudgetExceeded =
    "Native input byte budget exceeded by complete user/system/history and required tool metadata; start a smaller "
    "task. Nothing was silently removed.";
constexpr std::string_view kNotObject = "Native model response must be a JSON object";
constexpr std::string_view kBadType = "Native model response type must be final or tool";
constexpr std::string_view kToolFields = "Native tool response contains unsupported fields";
constexpr std::string_view kToolNameMissing = "Native tool name is missing";
constexpr std::string_view kUnsupportedTool = "Unsupported native tool; no legacy fallback";
constexpr std::string_view kFinalFields = "Native final response contains unsupported fields";
constexpr std::string_view kFinalText = "Native final response needs text";
constexpr std::string_view kFinalTooLarge = "Native final response is too large";
constexpr std::string_view kReportFields = "Report supports only exact type/text";
constexpr std::string_view kReportInvalid = "Invalid bounded intermediate report";
constexpr std::string_view kMalformedThrice = "The model sent a malformed tool call three times; nothing ran.";
constexpr std::string_view kFormatNoteHead = "HOST_FORMAT: your last reply was not a usable directive (";
constexpr std::string_view kFormatNoteTail =
    "); nothing ran. Reply with exactly one JSON object: {\"type\":\"final\",\"text\":\"...\"} or "
    "{\"type\":\"tool\",\"tool\":\"<canonical tool>\",\"args\":{...}}, checking every bracket, comma and quote.";
constexpr std::string_view kSchemaNote =
    "HOST_SCHEMA_METADATA v0: none active. Use tool_schema before tools. Metadata grants no permission.";
constexpr std::string_view kReportAccepted =
    "Host accepted intermediate report as untrusted data. Continue only the original child task; no new tool "
    "permission.";
constexpr std::size_t kMaxFinalBytes = 65536;
constexpr std::size_t kMaxReportBytes = 256;

constexpr std::string_view kLookupTools[] = {"weather",      "tab_read",      "web_fetch",        "web_search",
                                             "market_quote", "calendar_feed", "currency_exchange"};

native_guardrails::Mode mode_of(const std::optional<Json>& guard) {
    if (!guard || !guard->is_object()) return native_guardrails::Mode::manual;
    auto it = guard->find("mode");
    if (it == guard->end() || !it->is_string()) return native_guardrails::Mode::manual;
    const auto& m = it->get_ref<const std::string&>();
    if (m == "acceptEdits") return native_guardrails::Mode::acceptEdits;
    if (m == "auto") return native_guardrails::Mode::auto_;
    if (m == "plan") return native_guardrails::Mode::plan;
    return native_guardrails::Mode::manual;
}

std::vector<native_skill_interpret::StepCheck> read_steps(const Json& value) {
    std::vector<native_skill_interpret::StepCheck> out;
    if (!value.is_array()) return out;
    for (const auto& s : value) {
        if (!s.is_object()) return {};
        native_skill_interpret::StepCheck step;
        auto g = s.find("goal");
        auto c = s.find("check");
        auto t = s.find("tools");
        if (g == s.end() || !g->is_string() || t == s.end() || !t->is_array()) return {};
        step.goal = g->get<std::string>();
        if (c != s.end() && c->is_string()) step.check = c->get<std::string>();
        for (const auto& name : *t) {
            if (!name.is_string()) return {};
            step.tools.push_back(name.get<std::string>());
        }
        out.push_back(std::move(step));
    }
    return out;
}

}  // namespace

// ---- helpers -------------------------------------------------------------------

std::optional<std::string> compact_json(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::size_t count_chars(std::string_view text) { return base::utf8::count(text); }

std::string prefix_chars(std::string_view text, std::size_t n) { return std::string(base::utf8::prefix(text, n)); }

bool is_true(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_false(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && !it->get<bool>();
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::chrono::year_month_day local_today() {
    std::time_t now = std::chrono::system_clock::to_time_t(base::clock().wall());
    std::tm tm{};
    localtime_r(&now, &tm);
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

int plan_gate(std::string_view tool, const Json& args, const Json& result) {
    return static_cast<int>(native_guardrails::gate(native_guardrails::Mode::plan, tool, args, result));
}

std::string trimmed(std::string_view text) { return std::string(base::text::trim(text)); }

// ---- shared steps ------------------------------------------------------------

Driver::Driver(DriverInput& input) : in(input), rec(*input.run) {}

void Driver::emit(std::string_view type, Json fields) {
    Json event = rec.event(type, std::move(fields));
    if (in.hooks.event) in.hooks.event(std::move(event));
}

void Driver::push_message(std::string_view role, std::string content) {
    Json m = Json::object();
    m["role"] = role;
    m["content"] = std::move(content);
    messages.push_back(std::move(m));
}

Step Driver::host_retry(const Json& directive, std::string_view reason, std::optional<std::string_view> tool,
                        std::string note) {
    push_message("assistant", compact_json(directive).value_or(std::string{}));
    push_message("user", std::move(note));
    Json fields = Json::object();
    fields["reason"] = reason;
    if (tool) fields["tool"] = *tool;
    emit("host_retry", std::move(fields));
    return go_on();
}

Step Driver::counted_refusal(const Json& directive, std::uint64_t cap, std::string_view stop_text,
                             std::string_view reason, std::optional<std::string_view> tool, std::string note) {
    ++refusals;
    if (refusals > cap) return stop(stop_text);
    return host_retry(directive, reason, tool, std::move(note));
}

Result<std::optional<std::string>> Driver::helper_plan() {
    if (!in.hooks.helper_plan) return std::optional<std::string>{};
    return in.hooks.helper_plan();
}

void Driver::take_plan_note(std::string note) {
    if (work_plan::clear(plan)) emit("work_plan", work_plan::event_fields(plan));
    push_message("user", std::move(note));
    plan_nudged = false;
}

Status Driver::boundary() const { return check_execute_boundary(rec, deadline); }

std::optional<std::string> Driver::check_guardrail(std::string_view text) {
    if (!guard || !in.guardrail_checker) return std::nullopt;
    return in.guardrail_checker(rec, text);
}

// ---- opening -------------------------------------------------------------------

Status Driver::open() {
    TRY(validate_conversation_context(in.conversation));
    std::string system = in.system_prompt;
    // A sub-agent's registry starts with its tools active and their schema
    // text already in its prompt; telling it that none are active would
    // contradict that text.
    if (in.schema_registry && in.schema_registry->active().empty()) {
        system += '\n';
        system += kSchemaNote;
    }
    push_message("system", std::move(system));
    if (in.conversation.is_array())
        for (const auto& m : in.conversation) messages.push_back(m);
    const auto today = local_today();
    std::string user = with_host_notes(in.request, today);
    if (auto note = rec.host_plan.get(); note) user += "\n\n" + *note;
    user_message_index = messages.size();
    push_message("user", std::move(user));
    work_start_index = messages.size();

    if (rec.answer_audit.load() && rec.nested_work.load() == 0 && !creative_request(in.request)) {
        auto memory = rec.saved_memory.get();
        audit = answer_audit::Audit::start(memory ? std::optional<std::string_view>(*memory) : std::nullopt);
    }
    required = required_tools(in.request);
    needs_fact = needs_fact_check(in.request);
    needs_fresh = needs_fresh_info(in.request);
    needs_calc = needs_math(in.request);
    guard = rec.guard.get();
    mode = mode_of(guard);
    if (auto checks = rec.skill_checks.get(); checks) {
        skill_steps = read_steps(checks->first);
        skill_done_check = checks->second;
    }
    const Json& first = messages[0]["content"];
    if (first.is_string() && first.get_ref<const std::string&>().find("\nCoding project: ") != std::string::npos) {
        coding_project = true;
        request_files = named_files(in.request);
    }
    emit("status", Json{{"status", "running"}});
    return base::ok();
}

// ---- the loop ------------------------------------------------------------------

bool Driver::hold() const {
    if (audit) return true;
    if (plan.active()) return true;
    if (!followup.entries().empty()) return true;
    for (const auto& group : required) {
        bool met = false;
        for (auto name : group)
            if (contains(evidence_tools, name)) met = true;
        if (!met) return true;
    }
    if (needs_fact || needs_fresh) {
        bool looked = false;
        for (auto name : kLookupTools)
            if (contains(evidence_tools, name)) looked = true;
        if (!looked) return true;
    }
    return false;
}

Result<std::string> Driver::run() {
    deadline = base::mono_now() + in.limits.remaining;
    TRY(open());
    if (in.limits.max_steps == 0) return base::fail(std::string(kStepLimit));
    audit_budget = in.input_byte_budget ? std::min<std::uint64_t>(*in.input_byte_budget, 6000) : 6000;
    evidence_need = needs_fact || needs_fresh;

    for (;;) {
        TRY(boundary());
        if (auto note = TRY(helper_plan())) take_plan_note(std::move(*note));
        if (in.input_byte_budget) {
            const std::uint64_t charge = TRY(message_byte_charge(messages));
            if (charge > *in.input_byte_budget) return base::fail(std::string(kBudgetExceeded));
        }
        rec.delta_hold.exchange(hold());
        if (!in.hooks.model) return base::fail(std::string("Native model unavailable"));
        Json reply = TRY(in.hooks.model(messages, rec.cancel_requested));
        TRY(boundary());
        auto late_note = TRY(helper_plan());
        ++steps;
        if (late_note) {
            take_plan_note(std::move(*late_note));
        } else {
            auto outcome = TRY(dispatch(reply));
            if (outcome) {
                return std::move(*outcome);
            }
        }
        if (steps >= in.limits.max_steps) return base::fail(std::string(kStepLimit));
    }
}

Step Driver::dispatch(const Json& reply) {
    if (!reply.is_object()) return stop(kNotObject);
    auto type_it = reply.find("type");
    if (type_it == reply.end() || !type_it->is_string()) return stop(kBadType);
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "tool") {
        if (reply.size() != 3) return stop(kToolFields);
        auto name = reply.find("tool");
        if (name == reply.end() || !name->is_string()) return stop(kToolNameMissing);
        if (!is_supported_tool_name(name->get_ref<const std::string&>())) return stop(kUnsupportedTool);
        return tool(reply);
    }
    if (type == "final") {
        if (reply.size() != 2) return stop(kFinalFields);
        auto text = reply.find("text");
        if (text == reply.end() || !text->is_string()) return stop(kFinalText);
        if (text->get_ref<const std::string&>().size() > kMaxFinalBytes) return stop(kFinalTooLarge);
        return final_answer(reply);
    }
    if (type == "report") return report(reply);
    if (type == "invalid") return malformed_step(reply);
    return stop(kBadType);
}

Step Driver::malformed_step(const Json& reply) {
    if (malformed >= 2) return stop(kMalformedThrice);
    emit("host_retry", Json{{"reason", "format"}});
    std::string reason = "parse error";
    auto err = reply.find("error");
    if (err != reply.end() && err->is_string()) reason = err->get<std::string>();
    reason = prefix_chars(reason, 160);
    push_message("user", std::string(kFormatNoteHead) + reason + std::string(kFormatNoteTail));
    ++malformed;
    return go_on();
}

Step Driver::report(const Json& reply) {
    if (reply.size() != 2) return stop(kReportFields);
    auto text = reply.find("text");
    if (text == reply.end() || !text->is_string()) return stop(kReportInvalid);
    const auto& t = text->get_ref<const std::string&>();
    if (t.size() > kMaxReportBytes || base::text::trim(t).empty() || t.find('\0') != std::string::npos)
        return stop(kReportInvalid);
    TRY(boundary());
    if (!in.hooks.report) return stop(kMainReportRefused);
    TRY(in.hooks.report(t));
    push_message("assistant", compact_json(reply).value_or(std::string{}));
    push_message("user", std::string(kReportAccepted));
    return go_on();
}

}  // namespace driver_detail
}  // namespace native_agent_core
