#pragma once
// The user's saved profile as a run shares it with the model: the launcher
// captures it when profile sharing is on, and each model input of the run
// carries it as one block before the current request.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_profile_context {

inline constexpr const char* kInvalidIndex = "Invalid profile context position";
inline constexpr const char* kProfileOverBudget =
    "Current request, history, attachments and enabled profile exceed the native byte budget. Shorten the request "
    "or explicitly disable profile sharing; nothing was silently omitted.";
inline constexpr const char* kInvalidAccounting = "Invalid document/profile byte accounting";
inline constexpr const char* kExtrasOverBudget =
    "Selected documents/profile exceed native byte budget; change them explicitly";

struct Context {
    // The profile block; none while profile sharing is off.
    std::optional<std::string> block;

    // A snapshot of the saved profile store under the vault: the profile
    // text, or nothing while no profile has been saved. Blocking file work.
    static Result<std::optional<std::string>> capture(const std::filesystem::path& vault);

    // The messages with the block inserted at `index` (a "user" message), or
    // unchanged when sharing is off.
    Result<std::vector<nlohmann::json>> for_provider(std::vector<nlohmann::json> messages, std::size_t index) const;

    // The budget left once the documents and the profile are paid for: the
    // profile goes into `with_documents` at `index`, both lists are charged,
    // and the budget less the difference is what the rest of the run may use.
    Result<std::uint64_t> reserve_budget(const std::vector<nlohmann::json>& base,
                                         std::vector<nlohmann::json> with_documents, std::size_t index,
                                         std::uint64_t budget) const;
};

}  // namespace native_profile_context
