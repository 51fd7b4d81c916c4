#include "features/notes/api/profile_context.hpp"

#include "base/files.hpp"
#include "features/checks/api/byte_budget.hpp"

namespace native_profile_context {

namespace {
// The saved profile, written by the profile commands of this subsystem.
constexpr const char* kProfileFile = "native-profile-v1.txt";
constexpr std::size_t kProfileLimit = 16384;
}  // namespace

Result<std::optional<std::string>> Context::capture(const std::filesystem::path& vault) {
    auto bytes = base::read_file_if_exists(vault / kProfileFile, kProfileLimit, false);
    if (!bytes) return base::fail("Cannot read the saved profile: " + bytes.error());
    if (!*bytes || (*bytes)->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(**bytes));
}

Result<std::vector<nlohmann::json>> Context::for_provider(std::vector<nlohmann::json> messages,
                                                          std::size_t index) const {
    if (!block) return messages;
    if (index > messages.size()) return base::fail(kInvalidIndex);
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(index),
                    nlohmann::json{{"role", "user"}, {"content", *block}});
    return messages;
}

Result<std::uint64_t> Context::reserve_budget(const std::vector<nlohmann::json>& base,
                                              std::vector<nlohmann::json> with_documents, std::size_t index,
                                              std::uint64_t budget) const {
    auto full_list = TRY(for_provider(std::move(with_documents), index));
    auto full = TRY(native_agent_core::message_byte_charge(nlohmann::json(full_list)));
    auto base_charge = TRY(native_agent_core::message_byte_charge(nlohmann::json(base)));
    if (full > budget && block) return base::fail(kProfileOverBudget);
    if (full < base_charge) return base::fail(kInvalidAccounting);
    auto extra = full - base_charge;
    if (extra > budget) return base::fail(kExtrasOverBudget);
    return budget - extra;
}

}  // namespace native_profile_context
