#pragma once
// Entry points of the direct command run's back half: resolve the storage
// layout and shape the window's results.

#include "base/result.hpp"
#include "features/command/api/command.hpp"
#include "features/shell/api/gateway_system_run.hpp"

namespace platform::shell {
struct WebviewWindow;
}

namespace native_direct_backend {

// Checks the caller again, runs the request's command and records it.
Result<types::SystemRunExecuteResult> system_run_execute_cancellable(
    const platform::shell::WebviewWindow& window, const types::SystemRunRequest& request,
    const native_command::CancelFlag& cancel);

// The newest 20 recorded runs.
Result<types::SystemRunListResult> system_run_list();

}  // namespace native_direct_backend
