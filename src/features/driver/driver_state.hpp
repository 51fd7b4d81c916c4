#pragma once
// The state of one call of the driver and the steps that work on it. One
// `Driver` lives for one run (or one nested sub-agent run) on one thread;
// nothing in it is shared.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/run/ui_followup.hpp"
#include "core/run/work_plan.hpp"
#include "features/checks/api/answer_checks.hpp"
#include "features/driver/api/driver.hpp"
#include "features/policy/api/guardrails.hpp"
#include "features/skills/api/skill_interpret.hpp"

namespace native_agent_core::driver_detail {

using Json = nlohmann::json;

// How a step leaves the turn: an error text ends the run; an answer ends it
// with that answer; nothing lets the loop go on to the step-limit test.
using Step = Result<std::optional<std::string>>;
inline Step go_on() { return std::optional<std::string>{}; }
inline Step answer(std::string text) { return std::optional<std::string>(std::move(text)); }
inline Step stop(std::string_view text) { return base::fail(std::string(text)); }

// One sub-agent of a run.
struct SubAgentState {
    std::string id;
    std::string name;
    Json messages = Json::array();
    std::uint64_t turns = 0;
};

struct SubAgentArgs {
    std::string task;
    std::vector<std::string> tools;
    std::optional<std::string> name;
    std::optional<std::string> agent_id;

    static Result<SubAgentArgs> parse(const Json& args);
};

std::string sub_agent_rules(std::string_view name, const std::vector<std::string>& tools);

class Driver {
public:
    explicit Driver(DriverInput& input);
    Result<std::string> run();

    // ---- inputs ----
    DriverInput& in;
    NativeRun& rec;
    base::MonoTime deadline{};

    // ---- message list ----
    Json messages = Json::array();
    std::size_t user_message_index = 0;
    std::size_t work_start_index = 0;
    std::vector<std::size_t> result_indices;
    bool skill_plan_applied = false;

    // ---- counters and derived limits ----
    std::uint64_t steps = 0;
    std::uint64_t malformed = 0;
    std::uint64_t refusals = 0;
    std::uint64_t inactive_failures = 0;
    std::uint64_t audit_budget = 6000;

    // ---- opening ----
    std::optional<answer_audit::Audit> audit;
    std::vector<ToolGroup> required;
    bool needs_fact = false;
    bool needs_fresh = false;
    bool needs_calc = false;
    bool evidence_need = false;
    bool coding_project = false;
    std::vector<std::string> request_files;
    std::vector<native_skill_interpret::StepCheck> skill_steps;
    std::string skill_done_check;
    std::size_t skill_step_index = 0;
    native_guardrails::Mode mode = native_guardrails::Mode::manual;
    std::optional<Json> guard;

    // ---- plan and follow-ups ----
    work_plan::WorkPlan plan;
    ui_followup::Followup followup;

    // ---- run ledger ----
    std::uint64_t tool_result_count = 0;
    std::vector<std::string> used_tools;
    std::vector<std::string> evidence_tools;
    std::vector<std::string> changed_paths;
    std::vector<std::string> change_notes;
    bool edits_unverified = false;
    bool effect_confirmed = false;
    std::string command_summary;

    // ---- final-answer marks ----
    bool followup_nudged = false;
    bool plan_nudged = false;
    bool guardrail_nudged = false;
    bool language_nudged = false;
    bool request_file_nudged = false;
    bool unchecked_nudged = false;
    bool review_done = false;
    std::size_t blocked_steps = 0;
    bool skill_nudged = false;
    bool check_claim_nudged = false;
    bool completion_claim_nudged = false;
    std::vector<std::string> spent_kinds;
    int math_nudges = 0;
    bool verify_nudged = false;

    // ---- sub-agents ----
    std::vector<SubAgentState> sub_agents;

    // ---- shared steps (driver_loop.cpp) ----
    void emit(std::string_view type, Json fields);
    void push_message(std::string_view role, std::string content);
    // The refusal step: directive echo, note, "host_retry" {reason[, tool]}.
    Step host_retry(const Json& directive, std::string_view reason, std::optional<std::string_view> tool,
                    std::string note);
    // A counted refusal with its cap and stop text.
    Step counted_refusal(const Json& directive, std::uint64_t cap, std::string_view stop_text, std::string_view reason,
                         std::optional<std::string_view> tool, std::string note);
    Result<std::optional<std::string>> helper_plan();
    void take_plan_note(std::string note);
    Status boundary() const;
    std::optional<std::string> check_guardrail(std::string_view text);

    // ---- turn steps ----
    Status open();
    bool hold() const;
    Step dispatch(const Json& reply);
    Step malformed_step(const Json& reply);
    Step report(const Json& reply);

    // ---- tools (driver_tools.cpp) ----
    Step tool(const Json& directive);
    Step task_plan(const Json& directive);
    Step schema_activation(const Json& directive);
    Step inactive_attempt(const Json& directive, const std::string& name);
    Step tool_call(const Json& directive, const std::string& name, const Json& args);
    Step prepare_failed(const Json& directive, const std::string& name, const std::string& error);
    Step receipt_check(const std::string& name, const Json& args, Json& result);
    Step ledger_and_projection(const Json& directive, const std::string& name, const Json& args, Json result);

    // ---- sub-agents (driver_sub_agent.cpp) ----
    Step agent(const Json& directive);

    // ---- final answers (driver_final.cpp) ----
    Step final_answer(const Json& directive);
    Step nudge(const Json& directive, bool echo, std::string note, std::string_view reason);
    Step give_up();
    Step finish_with(std::string text);
};

// ---- small helpers (driver_loop.cpp) ----

// Compact JSON with sorted keys; nothing when the value cannot be written.
std::optional<std::string> compact_json(const Json& value);
// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string prefix_chars(std::string_view text, std::size_t n);
std::size_t count_chars(std::string_view text);
bool is_true(const Json& object, std::string_view key);
bool is_false(const Json& object, std::string_view key);
bool contains(const std::vector<std::string>& list, std::string_view name);
std::chrono::year_month_day local_today();
int plan_gate(std::string_view tool, const Json& args, const Json& result);
std::string trimmed(std::string_view text);

}  // namespace native_agent_core::driver_detail
