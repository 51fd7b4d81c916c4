#pragma once
// Inside the worker: what a scope grant of a run is bound to (its identity,
// recomputed before every later use), the check that runs before every step
// of a pass, and the small constructors the pass shares with its callbacks.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poisonable.hpp"
#include "core/tools/execution_admission.hpp"
#include "core/tools/schema_family.hpp"
#include "core/tools/schema_registry.hpp"
#include "features/clipboard/api/clipboard_run.hpp"
#include "features/workspace_files/api/created_file_reveal.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent::worker {

inline constexpr std::string_view kRoutineDirectMainOnly = "Routine scope is direct Main only";
inline constexpr std::string_view kTaskScopeDirectMain = "Task file scope requires original new Direct Main ingress";
inline constexpr std::string_view kClipboardDirectMain = "Clipboard requires original Direct Main ingress";
inline constexpr std::string_view kShutdownEndsTaskScope = "Application shutdown ends task file scope";
inline constexpr std::string_view kShutdownEndsClipboard = "Application shutdown ends clipboard scope";
inline constexpr std::string_view kSharedLeaseUnavailable = "Shared lease unavailable";

// The run's execution lease behind its lock (empty once the run let it go).
using LeaseCell = base::Poisonable<std::optional<shared_execution_admission::Lease>>;

// The parts a scope grant is bound to (routine read and clipboard: three,
// task file: four).
using ScopeIdentity = std::vector<std::string>;

// What every identity computation reads, captured once by the pass.
struct IdentityInputs {
    RunRef run;
    const NativeExecutionOrigin* origin = nullptr;
    bool launch_guard = false;
    std::optional<std::string> previous_run_id;
    std::shared_ptr<LeaseCell> lease;
    base::MonoTime deadline{};
    types::StoragePaths paths;
    Result<HostPolicyModel> host_model = base::fail(std::string("Native model binding missing"));
    std::shared_ptr<const native_global_policy::NativeRunPolicy> policy;  // null: `policy_error`
    std::string policy_error;

    bool direct_main_ingress() const;
};



}  // namespace native_agent::worker

namespace native_agent::run_worker {
using namespace native_agent::worker;

// {run id, delegation binding, review fingerprint}
Result<ScopeIdentity> routine_scope_identity(const IdentityInputs& in);
// {run id, delegation binding, model label, review fingerprint}
Result<ScopeIdentity> task_scope_identity(const IdentityInputs& in);
// {model label, delegation binding, review fingerprint}
Result<ScopeIdentity> clipboard_scope_identity(const IdentityInputs& in);

// Before every prepare, model input and execute of a pass.
Status check_before_step(native_clipboard_run::Grant* clipboard, const IdentityInputs& in,
                         const std::atomic<bool>& stop_after_failure, const native_agent_core::NativeRun& run, base::MonoTime deadline);

bool run_cancelled(const native_agent_core::NativeRun& run);
std::optional<native_created_file_reveal::Catalog> new_reveal_catalog(const native_agent_core::NativeRun& run,
                                                                      const Result<std::string>& binding);
Result<native_agent_core::schema::Registry> build_schema_registry(
    bool coding_model, const Result<std::vector<native_agent_core::schema::Family>>& entries);
std::string path_error_text(const std::string& error);
}  // namespace run_worker
