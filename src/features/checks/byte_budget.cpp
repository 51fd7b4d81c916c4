#include "features/checks/byte_budget.hpp"

namespace native_agent_core {

namespace {
bool add(std::uint64_t& total, std::uint64_t n) {
    if (total > UINT64_MAX - n) return false;
    total += n;
    return true;
}
}  // namespace

Result<std::uint64_t> message_byte_charge(const nlohmann::json& messages) {
    std::uint64_t total = 0;
    if (!messages.is_array()) return total;
    for (const auto& m : messages) {
        const nlohmann::json* content = nullptr;
        if (m.is_object()) {
            auto it = m.find("content");
            if (it != m.end()) content = &*it;
        }
        if (!content || !content->is_string()) return base::fail(std::string(kInvalidMessageText));
        if (!add(total, content->get_ref<const std::string&>().size()) || !add(total, kMessageOverhead))
            return base::fail(std::string(kChargeOverflow));
    }
    return total;
}

Status validate_conversation_context(const nlohmann::json& messages) {
    if (!messages.is_array()) return base::fail(std::string(kContextMalformed));
    if (messages.size() % 2 != 0 || messages.size() > kMaxContextMessages)
        return base::fail(std::string(kContextExchangeLimit));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        if (!m.is_object()) return base::fail(std::string(kContextMalformed));
        if (m.size() != 2) return base::fail(std::string(kContextAlternating));
        auto role = m.find("role");
        const char* want = i % 2 == 0 ? "user" : "assistant";
        if (role == m.end() || !role->is_string() || *role != want)
            return base::fail(std::string(kContextAlternating));
        auto content = m.find("content");
        if (content == m.end() || !content->is_string()) return base::fail(std::string(kContextText));
        if (!add(total, content->get_ref<const std::string&>().size()) || !add(total, kMessageOverhead))
            return base::fail(std::string(kContextOverflow));
    }
    if (total > kMaxContextCharge) return base::fail(std::string(kContextTextBudget));
    return base::ok();
}

}  // namespace native_agent_core
