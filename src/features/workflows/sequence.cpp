#include "features/workflows/api/sequence.hpp"

namespace native_workflow_sequence {

namespace {
bool is_false(const nlohmann::json& r, const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_boolean() && !it->get<bool>();
}
}  // namespace

bool tool_result_failed(const nlohmann::json& r) {
    if (!r.is_object()) return false;
    if (is_false(r, "ok") || is_false(r, "success") || is_false(r, "edited")) return true;
    if (auto it = r.find("recovery_required"); it != r.end() && it->is_boolean() && it->get<bool>()) return true;
    if (auto it = r.find("error"); it != r.end() && !it->is_null()) {
        if (!it->is_string() || !it->get<std::string>().empty()) return true;
    }
    auto tool = r.find("tool");
    if (tool != r.end() && *tool == "command") {
        auto status = r.find("status");
        auto code = r.find("exit_code");
        if (status == r.end() || *status != "Completed") return true;
        if (code == r.end() || !code->is_number() || *code != 0) return true;
    }
    if (tool != r.end() && *tool == "process") {
        auto running = r.find("running");
        if (running == r.end() || *running != false) return true;
        if (auto nested = r.find("result"); nested != r.end() && tool_result_failed(*nested)) return true;
    }
    return false;
}

}  // namespace native_workflow_sequence
