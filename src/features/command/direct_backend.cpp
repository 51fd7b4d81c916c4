#include "features/command/direct_backend.hpp"

#include "features/command/gateway/system_run.hpp"
#include "features/command/direct_trusted_ui.hpp"
#include "platform/shell/shell.hpp"
#include "core/vault/state.hpp"

namespace native_direct_backend {

Result<types::SystemRunExecuteResult> system_run_execute_cancellable(
    const platform::shell::WebviewWindow& window, const types::SystemRunRequest& request,
    const native_command::CancelFlag& cancel) {
    TRY(native_direct_trusted_ui::check_caller_url(window.label, window.url));
    auto paths = TRY(support::state::storage_paths());
    auto record = TRY(gateway::system_run::execute_system_run_cancellable(
        paths, request.command, request.cwd, request.env, request.timeout_seconds, cancel));
    std::string detail(gateway::system_run::detail_for(record.status));
    return types::SystemRunExecuteResult{std::move(record), std::move(detail)};
}

Result<types::SystemRunListResult> system_run_list() {
    auto paths = TRY(support::state::storage_paths());
    auto runs = TRY(gateway::system_run::list_system_runs(paths, 20));
    return types::SystemRunListResult{std::move(runs)};
}

}  // namespace native_direct_backend
