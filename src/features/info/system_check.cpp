#include "features/info/api/system_check.hpp"

#include "base/utf8.hpp"

#include <array>

namespace native_system_check {

namespace {

std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void copy_members(const nlohmann::json& from, nlohmann::json& to, std::initializer_list<const char*> keys) {
    if (!from.is_object()) return;
    for (const char* k : keys) {
        auto it = from.find(k);
        if (it != from.end()) to[k] = *it;
    }
}

// Sets each text member of `from` that is a non-empty string, cut to `share` bytes.
void put_texts(const nlohmann::json& from, nlohmann::json& to, std::initializer_list<const char*> keys,
               std::uint64_t share) {
    if (!from.is_object() || share == 0) return;
    for (const char* k : keys) {
        auto it = from.find(k);
        if (it == from.end() || !it->is_string()) continue;
        const auto& s = it->get_ref<const std::string&>();
        if (s.empty()) continue;
        to[k] = s.substr(0, base::utf8::floor_boundary(s, static_cast<std::size_t>(std::min<std::uint64_t>(share, s.size()))));
    }
}

}  // namespace

std::optional<Result<std::string>> project_terminal(std::string_view tool, const nlohmann::json& result,
                                                    std::uint64_t budget) {
    bool checks_shape = tool == "system_check" && result.is_object() && result.contains("checks") &&
                        result["checks"].is_array();
    bool command_shape = tool == "command" && result.is_object() && result.contains("status") &&
                         result["status"].is_string();
    if (!checks_shape && !command_shape) return std::nullopt;

    nlohmann::json skeleton = nlohmann::json::object();
    std::uint64_t parts = 2;
    if (checks_shape) {
        copy_members(result, skeleton,
                     {"target", "ok", "status", "elapsedMs", "installedMemoryMiB", "availableMemoryMiB"});
        nlohmann::json checks = nlohmann::json::array();
        for (const auto& check : result["checks"]) {
            nlohmann::json c = nlohmann::json::object();
            copy_members(check, c, {"check", "ok", "status", "exitCode", "partial"});
            checks.push_back(std::move(c));
        }
        parts = 2 * std::max<std::uint64_t>(1, result["checks"].size());
        skeleton["checks"] = std::move(checks);
    } else {
        copy_members(result, skeleton, {"tool", "cwd", "status", "ok", "exit_code", "elapsedMs", "output_truncated"});
    }
    skeleton["modelOutputOmitted"] = true;

    std::uint64_t base_len = compact(skeleton).size();
    if (budget < base_len) return Result<std::string>(base::fail(std::string(kTerminalMetadataTooLarge)));
    std::uint64_t share = (budget - base_len) / parts;
    for (;;) {
        nlohmann::json copy = skeleton;
        if (checks_shape) {
            const auto& src = result["checks"];
            for (std::size_t i = 0; i < src.size(); ++i)
                put_texts(src[i], copy["checks"][i], {"output", "errors", "error"}, share);
        } else {
            put_texts(result, copy, {"stdout", "stderr"}, share);
        }
        std::string text = compact(copy);
        if (text.size() <= budget) return Result<std::string>(std::move(text));
        share /= 2;
    }
}

}  // namespace native_system_check
