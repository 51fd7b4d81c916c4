// The history's operations on the running application's vault layout.
#include "features/command/gateway/system_run.hpp"
#include "core/vault/storage_paths.hpp"

namespace gateway::system_run {

Result<types::SystemRunRecord> execute_system_run_cancellable(
    const types::StoragePaths& paths, std::string_view command, std::optional<std::string> cwd,
    const std::map<std::string, std::string>& env, std::optional<std::uint64_t> timeout_seconds,
    const native_command::CancelFlag& cancel) {
    return execute_system_run_at(paths.system_runs_file, command, std::move(cwd), env, timeout_seconds, cancel);
}

Result<SystemRunStore> load_store(const types::StoragePaths& paths) { return load_store_file(paths.system_runs_file); }

Result<std::vector<types::SystemRunRecord>> list_system_runs(const types::StoragePaths& paths, std::size_t limit) {
    return list_system_runs_file(paths.system_runs_file, limit);
}

}  // namespace gateway::system_run
