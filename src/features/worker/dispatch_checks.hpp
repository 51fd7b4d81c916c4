#pragma once
// Inside the worker: the re-checks that stand right before an effect that
// leaves the machine or changes what a model sees, long after the user
// approved what it rests on: a model request, a screen capture, an
// observation image. Each answers success or the refusal that becomes the
// effect's result; nothing is cached, every call repeats every step.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/policy/api/run_policy.hpp"
#include "features/policy/api/scope_grants.hpp"
#include "features/worker/scopes.hpp"
#include "features/worker/tool_callbacks.hpp"

namespace native_agent::worker {

inline constexpr std::string_view kWaitResultRecipientChanged = "Wait result recipient changed; no dispatch";
inline constexpr std::string_view kObservationProviderChanged = "Observation provider changed";

// What the re-checks of one run (and one step) read. The identity inputs
// carry the run, its origin, launch-guard and continuation facts, the host
// policy model and the run policy.
struct EffectInputs {
    IdentityInputs ids;
    base::MonoTime deadline{};  // the step's (for a model request: the pass's)
    const native_clipboard_run::Grant* clipboard = nullptr;
    std::shared_ptr<native_task_scope_host::supported::Grant> task;
    std::shared_ptr<native_routine_read_scope::Grant> routine;
    // The provider binding the model request must still go to (none: no such bound).
    std::optional<std::string> expected_binding;
};

}  // namespace native_agent::worker

namespace native_agent::run_worker {
using namespace native_agent::worker;

Status model_dispatch_check(const EffectInputs& in);

// `grant`: the capture step's policy grant.
Status capture_effect_check(const EffectInputs& in, const native_global_policy::NativePolicyGrant& grant);

// The same for one tool call's callbacks (its grant, the pass's values).
Status capture_effect_check(const ToolCallContext& call);

// `first` (optional) and `second`: the step's policy grants; the model label
// and provider binding the observation was approved for.
Status observation_effect_check(const EffectInputs& in, const native_global_policy::NativePolicyGrant* first,
                                const native_global_policy::NativePolicyGrant& second, std::string_view model_label,
                                std::string_view approved_binding);

}  // namespace native_agent::run_worker
