#pragma once
// History byte budgets per selected model and the model diagnostics object.

#include <cstddef>
#include <optional>

#include "features/providers/api/agent_provider.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent_provider {

inline constexpr std::size_t kSmallHistoryBudget = 2816;  // half the local back ends' 5632-byte text limit
inline constexpr std::size_t kLargeHistoryBudget = 49152;

// No budget for any model; the model state's error passes through.
Result<std::optional<std::size_t>> native_agent_input_byte_budget(const types::StoragePaths& paths);
// Never fails: a model state that cannot be built gives the small budget.
std::size_t history_byte_budget(const types::StoragePaths& paths);
Result<Json> runtime_diagnostics(const types::StoragePaths& paths);

}  // namespace native_agent_provider
