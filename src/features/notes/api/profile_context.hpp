#pragma once
// The user's saved profile as a run shares it with the model: the launcher
// captures it when profile sharing is on, and each model input of the run
// carries it as one block before the current request.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_profile_context {

inline constexpr const char* kInvalidIndex = "Invalid profile context position";

struct Context {
    // The profile block; none while profile sharing is off.
    std::optional<std::string> block;

    // A snapshot of the saved profile store under the vault: the profile
    // text, or nothing while no profile has been saved. Blocking file work.
    static Result<std::optional<std::string>> capture(const std::filesystem::path& vault);

    // The messages with the block inserted at `index` (a "user" message), or
    // unchanged when sharing is off.
    Result<std::vector<nlohmann::json>> for_provider(std::vector<nlohmann::json> messages, std::size_t index) const;
};

}  // namespace native_profile_context
