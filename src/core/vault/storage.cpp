#include "core/vault/storage.hpp"

namespace support::state {

Result<types::StoragePaths> storage_paths(const platform::shell::App& app) {
    auto dir = app.app_data_dir();
    if (!dir) return base::fail(std::string(kLocateDataDirFailed) + dir.error());
    return storage_paths_in(*dir);
}

}  // namespace support::state
