#include "core/tools/tool_failed.hpp"

#include <string>

namespace native_agent_core {

namespace {
bool is_integer_zero(const nlohmann::json& v) {
    return (v.is_number_unsigned() && v.get<std::uint64_t>() == 0) ||
           (v.is_number_integer() && v.get<std::int64_t>() == 0);
}
}  // namespace

bool tool_failed(const nlohmann::json& result) {
    if (!result.is_object()) return false;
    auto has = [&](const char* key) { return result.contains(key); };
    if (has("ok") && result["ok"].is_boolean() && !result["ok"].get<bool>()) return true;
    if (has("error") && !result["error"].is_null()) return true;
    if (has("accepted") && result["accepted"].is_boolean() && !result["accepted"].get<bool>()) return true;
    if (has("denied") && result["denied"].is_boolean() && result["denied"].get<bool>()) return true;
    if (has("exitCode") && !is_integer_zero(result["exitCode"])) return true;
    if (has("exit_code") && !is_integer_zero(result["exit_code"])) return true;
    if (has("status") && result["status"].is_string()) {
        const auto& s = result["status"].get_ref<const std::string&>();
        if (s == "error" || s == "cancelled" || s == "denied" || s == "failed") return true;
    }
    return false;
}

}  // namespace native_agent_core
