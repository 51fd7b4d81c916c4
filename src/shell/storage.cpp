#include "shell/storage.hpp"

#include "base/files.hpp"

namespace run {

Result<StoragePaths> storage_paths(const platform::shell::App& app) {
    auto dir = app.app_data_dir();
    if (!dir) return base::fail(dir.error());
    TRY(base::create_private_dir(*dir));
    return StoragePaths{*dir};
}

}  // namespace run
