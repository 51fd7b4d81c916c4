#pragma once
// The agent run driver: one turn loop that carries a run from its opening to
// its answer or its error. Each turn it calls the model through a hook of its
// caller, reads exactly one directive from the reply and either takes a tool
// call through its gates, preparation, the user's approval and execution, or
// holds a final answer to the host checks.
//
// One driver serves three kinds of run; they differ only in the hooks, limits
// and starting data their callers pass:
//   - the main run (the agent worker): the worker's hooks, 12 steps, 300 s
//     approvals, a schema registry;
//   - the nested sub-agent run, started by the driver itself for the tool
//     "agent" on the parent's record and thread (callers never build one);
//   - the tool-mode child run (the child runner on a scoped thread): the
//     child's hooks, 8 steps, no schema registry, no event hook.
//
//   native_agent_core::DriverInput input{.run = run, .request = text, ...};
//   input.hooks.model = [&](const Json& messages, const std::atomic<bool>& cancel) { ... };
//   auto answer = native_agent_core::drive_native_run_with_scoped_receipts(std::move(input));
//   run->finish_with_outcome(answer ? ... : ..., ...);
//
// The driver never sets the run's outcome; its caller hands the answer or the
// error to NativeRun::finish_with_outcome.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "core/tools/schema_registry.hpp"

namespace native_agent_core {

// ---- limits -----------------------------------------------------------------

struct RunLimits {
    std::uint64_t max_steps = 12;                                 // model replies a run may take
    std::chrono::nanoseconds approval_window = std::chrono::seconds(300);  // one approval's time
    std::chrono::nanoseconds remaining{0};                        // time the run still has
};

inline constexpr std::uint64_t kMainRunSteps = 12;
inline constexpr std::uint64_t kNestedRunSteps = 10;
inline constexpr std::uint64_t kToolChildSteps = 8;
inline constexpr std::uint64_t kToolChildInputBudget = 5632;

// ---- scoped approval receipts -------------------------------------------------

// A receipt that replaces the user's approval for exactly one action. It is
// used up by `consume`, whatever the outcome.
class ScopedApprovalReceipt {
public:
    virtual ~ScopedApprovalReceipt() = default;
    virtual Status consume(std::string_view run_id, const std::atomic<bool>& cancel, base::MonoTime deadline) = 0;
};
using ReceiptPtr = std::unique_ptr<ScopedApprovalReceipt>;

// ---- prepared calls -----------------------------------------------------------

// What the prepare hook answers: the tool module's prepared state (opaque to
// the driver; the execute and receipt hooks get the same object back) and the
// approval summary the user is shown.
struct PreparedCall {
    std::shared_ptr<void> state;
    nlohmann::json summary;
};

// ---- hooks ------------------------------------------------------------------------

struct DriverHooks {
    // The message list and the run's cancel flag; the reply read as one
    // directive object ({"type":"final"|"tool"|"report"|"invalid",...}), or
    // an error text that ends the run.
    std::function<Result<nlohmann::json>(const nlohmann::json& messages, const std::atomic<bool>& cancel)> model;
    // Tool name, arguments, run id.
    std::function<Result<PreparedCall>(std::string_view tool, const nlohmann::json& args, std::string_view run_id)>
        prepare;
    // The prepared call, run id, cancel flag, approval deadline; the tool's
    // result, or an error text (which becomes {"ok":false,"error":E}).
    std::function<Result<nlohmann::json>(PreparedCall& call, std::string_view run_id, const std::atomic<bool>& cancel,
                                         base::MonoTime approval_deadline)>
        execute;
    // One completed run event. Empty: events are built, numbered and dropped.
    std::function<void(nlohmann::json event)> event;
    // An optional note for the next model call; an error text ends the run.
    // Empty: never a note.
    std::function<Result<std::optional<std::string>>()> helper_plan;
    // The prepared call, cancel flag, run id, the tool step's deadline: no
    // receipt, a receipt, or an error text. Empty: never a receipt.
    std::function<Result<ReceiptPtr>(const PreparedCall& call, const std::atomic<bool>& cancel,
                                     std::string_view run_id, base::MonoTime step_deadline)>
        receipt;
    // The text of a "report" directive. Empty: refused with
    // "Reports require a private tool-child scope".
    std::function<Result<nlohmann::json>(std::string_view text)> report;
};

// The guardrail model check of the run guard: the run and an action text;
// nothing, or the text of the user's rule that the action breaks.
using GuardrailChecker = std::function<std::optional<std::string>(NativeRun& run, std::string_view text)>;

// ---- inputs -----------------------------------------------------------------------

// The run record's fields the driver reads besides its identity and flags:
//   run->guard            the run guard: the user's guardrails record
//                         ({"mode","blockedTools","maxToolCalls",...}); absent = manual
//   run->host_plan        the opening note appended to the user's message
//   run->saved_memory     the saved-memory text (the answer audit's first receipt)
//   run->plan_text        the plan already shown to the user (put before the answer)
//   run->skill_checks     the skill steps and the skill's final check text
//   run->lane / run->team cluster lane and team identity (tool gates)
//   run->answer_audit     the answer-audit switch
//   run->live_plan        whether task_plan keeps a live work plan
//   run->coding_model     the coding-model mark (code review)
// and the ones it writes: delta_hold, audit_mark, review_call, nested_work.
struct DriverInput {
    RunRef run;
    std::string request;
    std::string system_prompt;
    nlohmann::json conversation = nlohmann::json::array();  // earlier {"role","content"} pairs
    std::optional<std::uint64_t> input_byte_budget;
    RunLimits limits;
    DriverHooks hooks;
    std::optional<schema::Registry> schema_registry;  // absent in the tool-mode child run
    GuardrailChecker guardrail_checker;                // empty: no model check
};

// Runs the turn loop; the run's answer text, or an error text.
Result<std::string> drive_native_run_with_scoped_receipts(DriverInput input);

// ---- helpers other runs share --------------------------------------------------------

// The texts that end a run from the driver's own tests (for callers that map
// outcomes; tests state them literally).
inline constexpr std::string_view kStepLimit = "Native agent reached the 12-step safety limit";
inline constexpr std::string_view kMainReportRefused = "Reports require a private tool-child scope";
inline constexpr std::string_view kSubAgentReportRefused = "Sub-agents cannot publish child reports";

// The hooks of nested runs and of the tool-mode child run that never give
// anything.
Result<std::optional<std::string>> no_pending_note();
Result<nlohmann::json> refuse_child_report(std::string_view text);
Result<ReceiptPtr> no_scoped_receipt(const PreparedCall&, const std::atomic<bool>&, std::string_view, base::MonoTime);

}  // namespace native_agent_core
