#include "features/skill_runs/api/skill_input.hpp"

namespace native_skill_input {

namespace {
constexpr std::string_view kFreshText = "Fresh nonempty plain text<=4096 UTF8 bytes required; no extra arguments";

// Control characters U+0000..U+001F, U+007F and U+0080..U+009F; `allow_breaks`
// lets tab, line feed and carriage return through.
bool has_control(std::string_view text, bool allow_breaks) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) {
            if (allow_breaks && (c == '\t' || c == '\n' || c == '\r')) continue;
            return true;
        }
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}
}  // namespace

Result<std::string> text(const nlohmann::json& answer) {
    if (!answer.is_object()) return base::fail("Exact fresh input object required");
    const auto it = answer.find("text");
    if (it == answer.end() || !it->is_string()) return base::fail("Fresh local input required");
    const auto& value = it->get_ref<const std::string&>();
    const auto kind = answer.find("kind");
    if (answer.size() != 2 || kind == answer.end() || *kind != "fresh_input" || value.empty() || value.size() > 4096 ||
        has_control(value, true))
        return base::fail(std::string(kFreshText));
    return value;
}

Result<nlohmann::json> receipt(std::uint64_t step_index, std::string_view backup_path, std::string_view state) {
    if (step_index < 1 || step_index > 8 || backup_path.empty() || backup_path.size() > 4096 ||
        has_control(backup_path, false) ||
        (state != "planned" && state != "original_preserved" && state != "may_exist_inspect"))
        return base::fail("Invalid private recovery metadata");
    return nlohmann::json{{"automaticRestore", false},
                          {"backupPath", backup_path},
                          {"localOnly", true},
                          {"state", state},
                          {"stepIndex", step_index}};
}

}  // namespace native_skill_input
