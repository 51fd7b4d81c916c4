// The store's operations on the running application's vault layout.
#include "features/github/gateway/runtime.hpp"
#include "core/vault/storage_paths.hpp"

namespace gateway::runtime {

Result<GatewayRuntimeStore> load_gateway_runtime(const types::StoragePaths& paths) {
    return load_gateway_runtime_file(paths.gateway_runtime_file);
}

Status save_gateway_runtime(const types::StoragePaths& paths, const GatewayRuntimeStore& store) {
    return save_gateway_runtime_file(paths.gateway_runtime_file, store);
}

Result<GatewayRuntimeStore> register_runtime_canvas(const types::StoragePaths& paths, types::GatewayCanvas canvas) {
    return register_runtime_canvas_file(paths.gateway_runtime_file, std::move(canvas));
}

Result<GatewayRuntimeStore> clear_runtime_canvas(const types::StoragePaths& paths, std::string_view canvas_id) {
    return clear_runtime_canvas_file(paths.gateway_runtime_file, canvas_id);
}

Result<types::ManagedBrowserServiceState> set_managed_browser_service(const types::StoragePaths& paths,
                                                                      types::ManagedBrowserServiceState state) {
    return set_managed_browser_service_file(paths.gateway_runtime_file, std::move(state));
}

Result<types::GitHubConnectorState> update_github_connector(const types::StoragePaths& paths,
                                                            const GitHubChange& change) {
    return update_github_connector_file(paths.gateway_runtime_file, change);
}

}  // namespace gateway::runtime
