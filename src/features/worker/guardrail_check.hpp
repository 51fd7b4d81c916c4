#pragma once
// Inside the worker: two of the callbacks the driver's turn loop asks.
//
// - The guardrail model check: a second look by the run's own model at one
//   step (a tool call, a sub-agent start, the final answer) against the
//   user's free-text rules. It fails open: without a usable verdict the step
//   goes ahead (the rule-based gate still applies).
// - The helper plan: a coding task's faster helper model writes a short plan
//   beside the run; the driver's pending-note callback hands it to the model
//   once.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable.hpp"
#include "features/policy/api/guardrails.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent::worker {

// The whole guardrail check (the wait for the run's session included).
inline constexpr std::chrono::seconds kGuardrailCheckTime{90};

inline constexpr std::size_t kHelperPlanChars = 1500;
inline constexpr std::string_view kHelperPlanNote =
    "HOST_HELPER_PLAN (from the faster helper model, which read only the brief; a suggestion, check it against the "
    "code):\n";
inline constexpr std::string_view kHelperPlanInstruction =
    "You help a coding model that will make the change. From the request and the project brief, reply in at most 8 "
    "short lines, in plain text: the files most likely involved (paths from the brief), the command that runs the "
    "project's tests, and the steps to do it. No code, no JSON, nothing that is not supported by the brief.";
inline constexpr std::string_view kHelperPlanThread = "coding-helper-plan";

// What the guardrail model check holds, copied when the worker starts. The
// session is held weakly: the check never keeps it (or its lane) alive after
// the run.
struct GuardrailModelCheck {
    platform::shell::App app;
    types::StoragePaths paths;
    std::string label;  // the host policy model that answers
    native_guardrails::Guardrails rules;
    std::weak_ptr<SharedProviderSession> session;
};

// A coding task's helper plan, shared by the worker and its helper-plan thread.
using HelperPlanSlot = base::Poisonable<std::optional<std::string>>;

}  // namespace native_agent::worker

namespace native_agent::run_worker {
using namespace native_agent::worker;

// The check for a run, or none: only when the work scope or the forbidden
// text is not blank and the run's model binding loaded.
std::optional<GuardrailModelCheck> make_guardrail_model_check(const platform::shell::App& app,
                                                              const types::StoragePaths& paths,
                                                              const native_guardrails::Guardrails& rules,
                                                              const Result<HostPolicyModel>& binding,
                                                              const SessionRef& session);

// Nothing (no objection, or no usable verdict) or the rule the step breaks.
// Blocks the calling thread for the model call, at most 90 s in all.
std::optional<std::string> guardrail_model_check(const GuardrailModelCheck& check, native_agent_core::NativeRun& run,
                                                 std::string_view step);

// The driver's pending-note callback: the plan, once, as a host note. Never fails.
Result<std::optional<std::string>> take_helper_plan(HelperPlanSlot& slot);

// Stores a helper model's reply: trimmed, its first 1500 characters, when not
// empty (replacing what the slot holds).
void store_helper_plan(HelperPlanSlot& slot, std::string_view reply);

// The body of the "coding-helper-plan" thread: one local model call with the
// request and the project's brief, its reply stored in the slot.
void coding_helper_plan_thread(const platform::shell::App& app, const types::StoragePaths& paths,
                               const std::filesystem::path& project, const std::string& message,
                               const std::shared_ptr<HelperPlanSlot>& slot);
// Starts that thread, detached; false when it could not be started.
bool start_coding_helper_plan(const platform::shell::App& app, const types::StoragePaths& paths,
                              std::filesystem::path project, std::string message, std::shared_ptr<HelperPlanSlot> slot);

}  // namespace native_agent::run_worker
