// Byte budgets for assembling chat history, and the diagnostics object of
// the system check.

#include "features/local_runtime/api/mac_gguf.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/providers/api/agent_provider_budget.hpp"
#include "base/text.hpp"

namespace native_agent_provider {

Result<std::optional<std::size_t>> native_agent_input_byte_budget(const types::StoragePaths& paths) {
    TRY(providers::catalog::build_model_state(paths));
    return std::optional<std::size_t>{};  // no whole-input budget applies to any model
}

std::size_t history_byte_budget(const types::StoragePaths& paths) {
    if (!native_agent_input_byte_budget(paths)) return kSmallHistoryBudget;
    auto state = providers::catalog::build_model_state(paths);
    if (!state) return kSmallHistoryBudget;
    auto id = base::text::trim(state->active_model_id);
    if (id == "gemma4-e4b" || id == "gemma4-e2b" || id == "dazire-27d") return kSmallHistoryBudget;
    return kLargeHistoryBudget;
}

Result<Json> runtime_diagnostics(const types::StoragePaths& paths) {
    auto state = TRY(providers::catalog::build_model_state(paths));
    auto guard = TRY(last_gguf_call().lock_or("Model measurements unavailable"));
    Json d = Json::object();
    d["modelId"] = state.active_model_id;
    d["backend"] = "not measured by this diagnostic";
    d["installedMemoryMiB"] = nullptr;
    auto available = host_memory::available_memory_mib();
    d["availableMemoryMiB"] = available ? Json(*available) : Json(nullptr);
    d["lastChatInference"] = nullptr;
    d["note"] =
        "Measurements apply to the last one model call, not a whole turn. Null means not measured; these observations "
        "do not establish a cause.";
    return d;
}

}  // namespace native_agent_provider
