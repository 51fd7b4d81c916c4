#pragma once
// The driver's prepare and execute hooks over the real tool routers, built as
// the worker builds them for a run: a plain origin (no direct main actor), a
// cloud model binding, the run's policy read from the vault folder `store`
// and `workspace` as the run's workspace. Header-only, so the benchmarks can
// use it too.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "features/driver/api/driver.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/routers.hpp"

namespace test_support {

class PlainOrigin final : public native_agent::ExecutionOrigin {
public:
    Status verify(const std::filesystem::path&) const override { return base::ok(); }
    std::optional<nlohmann::json> label() const override { return std::nullopt; }
    native_global_policy::NativeMainActor* direct_main_actor() const override { return nullptr; }
};

// What a run hands both router roads alike; unset functions stay empty.
struct RunRoads {
    std::shared_ptr<const native_agent::ExecutionOrigin> origin;
    std::filesystem::path store;
    native_agent::HostModel model;
    native_agent_core::RunRef run;
    std::shared_ptr<const native_global_policy::NativeRunPolicy> policy;
    std::string start_binding;
    base::MonoTime deadline{};
    native_agent::OwnerCheckFn owner_check;
    std::function<Result<std::string>(std::string_view model_id)> delegation_binding;
    std::function<Result<std::filesystem::path>(std::string_view word)> resolve_folder;
};

inline void set_run_roads(native_agent::PrepareContext& prepare, native_agent::ExecuteContext& execute,
                          const RunRoads& r) {
    prepare.origin = execute.origin = r.origin;
    prepare.storage_root = execute.storage_root = r.store;
    prepare.model = execute.model = r.model;
    prepare.run = execute.run = r.run;
    prepare.policy = execute.policy = r.policy;
    prepare.start_binding = execute.start_binding = r.start_binding;
    prepare.run_deadline = execute.run_deadline = r.deadline;
    prepare.owner_check = execute.owner_check = r.owner_check;
    prepare.delegation_binding = execute.delegation_binding = r.delegation_binding;
    prepare.resolve_folder = execute.resolve_folder = r.resolve_folder;
}

inline Status route_through_routers(native_agent_core::DriverHooks& hooks, const std::filesystem::path& store,
                                    const std::filesystem::path& workspace, const native_agent_core::RunRef& run) {
    using native_agent_core::PreparedCall;
    auto origin = std::make_shared<PlainOrigin>();
    auto policy = TRY(native_global_policy::NativeRunPolicy::load_for_actor(store.string(), run->id, std::nullopt,
                                                                            nullptr, std::nullopt));
    auto shared = std::make_shared<const native_global_policy::NativeRunPolicy>(std::move(policy));
    const native_agent::HostModel model{"gpt-5", false, "https://api.example.test/v1/chat/completions",
                                        [](const std::filesystem::path&) { return base::ok(); }};
    const auto deadline = base::mono_now() + std::chrono::minutes(10);
    auto prepare = std::make_shared<native_agent::PrepareContext>();
    auto execute = std::make_shared<native_agent::ExecuteContext>();
    set_run_roads(*prepare, *execute,
                  {.origin = origin, .store = store, .model = model, .run = run, .policy = shared,
                   .start_binding = "binding", .deadline = deadline});
    prepare->workspace_root = workspace;
    execute->jobs = native_agent::make_run_jobs(run);
    hooks.prepare = [prepare](std::string_view tool, const nlohmann::json& args,
                              std::string_view run_id) -> Result<PreparedCall> {
        auto prepared = TRY(native_agent::run_worker::prepare_tool_call(*prepare, tool, args, run_id));
        auto state = std::make_shared<native_agent::PolicyPrepared>(std::move(prepared.call));
        return PreparedCall{state, std::move(prepared.summary)};
    };
    hooks.execute = [execute, weak = std::weak_ptr<native_agent_core::NativeRun>(run)](
                        PreparedCall& call, std::string_view run_id, const std::atomic<bool>&,
                        base::MonoTime deadline) -> Result<nlohmann::json> {
        auto state = std::static_pointer_cast<native_agent::PolicyPrepared>(call.state);
        auto run = weak.lock();
        if (!state || !run) return base::fail(std::string("Native prepared action missing"));
        auto result = native_agent::run_worker::execute_tool_call(
            *execute, std::move(*state), run_id, std::shared_ptr<std::atomic<bool>>(run, &run->cancel_requested),
            deadline);
        call.state.reset();
        return result;
    };
    return base::ok();
}

}  // namespace test_support
