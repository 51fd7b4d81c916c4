#include "features/notes/api/profile_context.hpp"

namespace native_profile_context {

Result<std::vector<nlohmann::json>> Context::for_provider(std::vector<nlohmann::json> messages,
                                                          std::size_t index) const {
    if (!block) return messages;
    if (index > messages.size()) return base::fail(kInvalidIndex);
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(index),
                    nlohmann::json{{"role", "user"}, {"content", *block}});
    return messages;
}

}  // namespace native_profile_context
