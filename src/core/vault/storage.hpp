#pragma once
// The storage layout as start-up and exit clean-up resolve it for the running
// application: under the window shell's application data folder.

#include "base/result.hpp"
#include "platform/shell/shell.hpp"
#include "core/vault/state.hpp"
#include "core/vault/storage_paths.hpp"

namespace support::state {

// Resolves the application's data folder through the window shell and creates
// the storage layout in it; "Failed to locate app data directory: …" when the
// folder cannot be resolved.
Result<types::StoragePaths> storage_paths(const platform::shell::App& app);

}  // namespace support::state
