#pragma once
// The storage layout as start-up and exit clean-up resolve it for the running
// application (its data folder from the window shell).

#include <filesystem>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace run {

struct StoragePaths {
    std::filesystem::path vault;
};

// Resolves the application data folder and creates the storage layout in it.
Result<StoragePaths> storage_paths(const platform::shell::App& app);

}  // namespace run
