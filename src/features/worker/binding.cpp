// The run's model binding, the delegation binding, the run's shared provider
// session and the maintenance model call.

#include <algorithm>

#include "base/text.hpp"
#include "base/uuid.hpp"

#include "core/state/managed_state.hpp"
#include "core/vault/state.hpp"
#include "features/children/api/child_queue.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/worker/api/worker.hpp"
#include "features/worker/model_call.hpp"

namespace native_agent {

std::string_view source_label(OriginKind kind) {
    switch (kind) {
        case OriginKind::named_session: return "named-session";
        case OriginKind::child: return "child";
        case OriginKind::direct_main: return "direct";
        case OriginKind::telegram: return "telegram";
        case OriginKind::channel: return "channel";
        case OriginKind::schedule:
        case OriginKind::recurring: return "schedule";
    }
    return "direct";
}

Result<HostPolicyModel> HostPolicyModel::load(const types::StoragePaths& paths) {
    auto state = TRY(providers::catalog::build_model_state(paths));
    return HostPolicyModel{state.active_model_id, providers::catalog::is_openai_model_id(state.active_model_id)};
}

Status HostPolicyModel::verify(const types::StoragePaths& paths) const {
    auto state = TRY(providers::catalog::build_model_state(paths));
    if (state.active_model_id != label) return base::fail(std::string(kSelectedModelChanged));
    return base::ok();
}

Result<std::string> delegation_binding(const types::StoragePaths& paths, std::string_view label) {
    auto state = TRY(providers::catalog::build_model_state(paths));
    if (state.active_model_id != label) return base::fail(std::string(kDelegationModelChanged));
    std::optional<std::string> key;
    if (providers::catalog::is_openai_model_id(label)) {
        key = TRY(support::state::resolve_api_key(paths));
        if (!key) return base::fail(std::string(kProviderKeyUnavailable));
    }
    return native_agent_provider::bound_provider_fingerprint(label, key);
}

Result<SharedProviderSession::Permit> SharedProviderSession::acquire(std::chrono::steady_clock::time_point deadline,
                                                                    const std::atomic<bool>& cancel) {
    auto lock = TRY(native_child_queue::acquire(mutex_, deadline, cancel));
    return Permit(this, std::move(lock));
}

namespace {
base::Poisonable<LaunchHooks>& hooks_cell() {
    static base::Poisonable<LaunchHooks> cell;
    return cell;
}
}  // namespace

void set_launch_hooks(LaunchHooks hooks) {
    if (auto guard = hooks_cell().lock()) **guard = std::move(hooks);
}

void update_launch_hooks(const std::function<void(LaunchHooks&)>& change) {
    if (auto guard = hooks_cell().lock()) change(**guard);
}

LaunchHooks launch_hooks() {
    if (auto guard = hooks_cell().lock()) return **guard;
    return {};
}

Status verify_run_owner(OwnerCheck which, const native_agent_core::NativeRun& run, const NativeExecutionOrigin& origin,
                        bool workflow, bool continuation) {
    auto check = launch_hooks().run_owner;
    if (!check) return base::fail(std::string("Native run ownership unavailable"));
    return check(which, run, origin, workflow, continuation);
}

namespace worker {
std::optional<std::string> reply_text(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    if (auto it = reply.find("text"); it != reply.end() && it->is_string()) return it->get<std::string>();
    // nlohmann's object keeps its members in ascending key order.
    for (const auto& [key, value] : reply.items())
        if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}
}  // namespace worker

namespace {

// The maintenance model call: waits for the session (deadline and cancel
// flag end the wait), runs one inference with no time limit of its own, and
// takes the reply's text. The permit is released on every way out.
Result<std::string> maintenance_model_call(SharedProviderSession& session, const RunRef& run,
                                           base::MonoTime deadline, const types::StoragePaths& paths,
                                           types::LocalRuntimeState* runtime, std::vector<Json> messages,
                                           std::string_view label) {
    auto permit = TRY(session.acquire(deadline, run->cancel_requested));
    native_agent_provider::InferenceRequest request;
    request.paths = paths;
    request.messages = std::move(messages);
    request.cancel = run_cancel_flag(run);
    request.expected_model = std::string(label);
    if (runtime) request.installing = &runtime->install_running;
    auto reply = TRY(native_agent_provider::infer_native_agent_with_scope_boundary(request, *permit));
    auto text = reply_text(reply);
    if (!text) return base::fail(std::string(kMaintenanceNoText));
    return *text;
}

types::LocalRuntimeState* runtime_of(const platform::shell::App& app) {
    if (app.valid() && app.has_state<types::LocalRuntimeState>()) return &app.state<types::LocalRuntimeState>();
    return nullptr;
}

constexpr std::string_view kLocalModels[] = {"gemma4-e4b", "gemma4-e2b", "dazire-27d"};

bool supported_local(const HostPolicyModel& model) {
    if (providers::catalog::is_openai_model_id(model.label)) return false;
    auto id = base::text::trim(model.label);
    return std::find(std::begin(kLocalModels), std::end(kLocalModels), id) != std::end(kLocalModels);
}

}  // namespace

Result<std::string> maintenance_call(const platform::shell::App& app, const types::StoragePaths& paths,
                                     const RunRef& run, const SessionRef& session, std::string_view label,
                                     std::vector<Json> messages) {
    auto* runtime = runtime_of(app);
    const auto deadline = base::clock().mono() + kMaintenanceWait;
    return maintenance_model_call(*session, run, deadline, paths, runtime, std::move(messages), label);
}

Result<LocalModelReply> local_model_call(const platform::shell::App& app, const types::StoragePaths& paths,
                                         std::vector<Json> messages) {
    auto model = TRY(HostPolicyModel::load(paths));
    if (!supported_local(model)) return base::fail(std::string(kApiModelSelected));
    // A run and a session of its own: registered nowhere, never cancelled, so
    // the call waits for no other work and only the deadline could end its wait.
    auto run = std::make_shared<native_agent_core::NativeRun>(base::uuid_v4(), native_agent_core::RunKind::worker);
    SharedProviderSession session;
    auto* runtime = runtime_of(app);
    const auto deadline = base::clock().mono() + kMaintenanceWait;
    auto text = TRY(maintenance_model_call(session, run, deadline, paths, runtime, std::move(messages), model.label));
    return LocalModelReply{std::move(text), model.label};
}

bool local_model_sees(const types::StoragePaths& paths) {
    auto model = HostPolicyModel::load(paths);
    if (!model || !supported_local(*model)) return false;
    // None of the three local models is given images in this build.
    return false;
}

}  // namespace native_agent
