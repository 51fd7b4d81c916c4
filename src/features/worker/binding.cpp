// The run's model binding, the delegation binding, the run's shared provider
// session and the maintenance model call.

#include <thread>

#include "core/state/managed_state.hpp"
#include "core/vault/state.hpp"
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
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    for (;;) {
        if (cancel.load() || std::chrono::steady_clock::now() >= deadline)
            return base::fail(std::string(kSharedWaitExpired));
        if (lock.try_lock_for(std::chrono::milliseconds(20))) {
            // A cancel or deadline that came while the lock was taken still ends the wait.
            if (cancel.load() || std::chrono::steady_clock::now() >= deadline)
                return base::fail(std::string(kSharedWaitExpired));
            return Permit(this, std::move(lock));
        }
    }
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

Result<std::string> maintenance_call(const platform::shell::App& app, const types::StoragePaths& paths,
                                     const RunRef& run, const SessionRef& session, std::string_view label,
                                     std::vector<Json> messages) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto permit = TRY(session->acquire(deadline, run->cancel_requested));
    native_agent_provider::InferenceRequest request;
    request.paths = paths;
    request.messages = std::move(messages);
    request.cancel = run_cancel_flag(run);
    request.expected_model = std::string(label);
    if (app.valid() && app.has_state<types::LocalRuntimeState>())
        request.installing = &app.state<types::LocalRuntimeState>().install_running;
    auto reply = TRY(native_agent_provider::infer_native_agent_with_scope_boundary(request, *permit));
    auto text = reply_text(reply);
    if (!text) return base::fail(std::string(kMaintenanceNoText));
    return *text;
}

}  // namespace native_agent
