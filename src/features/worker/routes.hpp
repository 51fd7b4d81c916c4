#pragma once
// The driver's prepare and execute hooks over the tool routers.

#include <atomic>
#include <functional>
#include <memory>

#include "features/driver/api/driver.hpp"
#include "features/github_actions/api/drafts.hpp"
#include "features/policy/api/scope_grants.hpp"
#include "features/worker/api/worker.hpp"
#include "features/worker/api/clipboard_write.hpp"

namespace native_agent::worker {

struct PerformerContext;

struct RouteInputs {
    platform::shell::App app;
    types::StoragePaths paths;
    std::string workspace;
    RunRef run;
    const NativeExecutionOrigin* origin = nullptr;
    Result<HostPolicyModel> binding = base::fail(std::string());
    std::shared_ptr<const native_global_policy::NativeRunPolicy> policy;  // null: failed
    std::string policy_error;
    Result<std::string> start_binding = base::fail(std::string());
    std::optional<std::string> previous_run_id;
    std::function<Status()> launch_guard_verify;
    bool workflow_sequence = false;
    base::MonoTime deadline{};
    std::function<Status()> boundary_check;
    std::function<void(Json)> emit;
    std::shared_ptr<std::atomic<bool>> executed_action;
    std::shared_ptr<ClipboardLeaseCell> lease;  // the run's execution lease
    // The pass's scope grants with their identity checks (null: none).
    std::shared_ptr<native_task_scope_host::supported::Grant> task_grant;
    std::shared_ptr<native_routine_read_scope::Grant> routine_grant;
    std::function<Result<std::vector<std::string>>()> task_identity;
    std::function<Result<std::vector<std::string>>()> routine_identity;
    // "documents" or "downloads" to the user's folder.
    std::function<Result<std::string>(std::string_view kind)> user_folder;
    // The pass's disclosure-recipient flag (raised for a browser title wait).
    std::shared_ptr<std::atomic<bool>> disclosure_recipient;
    // The pass's GitHub draft stores.
    std::shared_ptr<native_github_drafts::RunDrafts> github_drafts;
    // The request's images, for the tools' callbacks (null: none).
    const std::optional<native_agent_image::ImageInput>* images = nullptr;
    // What the performers and notices handed to the tools capture (null: none).
    std::shared_ptr<const PerformerContext> performers;
    // The run's created-file catalog (null: the run keeps none).
    std::shared_ptr<native_agent::CreatedResults> created_results;
};

struct RouterHooks {
    decltype(native_agent_core::DriverHooks::prepare) prepare;
    decltype(native_agent_core::DriverHooks::execute) execute;
    // `scoped_receipt_check`: the receipt a scoped step consumes.
    decltype(native_agent_core::DriverHooks::receipt) receipt;
};

RouterHooks make_router_hooks(const RouteInputs& in);

}  // namespace native_agent::worker
