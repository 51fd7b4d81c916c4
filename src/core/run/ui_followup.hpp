#pragma once
// Input sent to a browser tab or the screen proves only that it was delivered.
// `Followup` keeps, per run, the targets that received input and still have to
// be read before more input may go to them or success may be claimed.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_agent_core::ui_followup {

inline constexpr std::string_view kBlockedPrefix = "HOST_VERIFY: No new input was sent. First observe the affected target: ";
inline constexpr std::string_view kUnobservedError =
    "Browser result remains unobserved; no further input was sent to the target";
inline constexpr std::string_view kVerifyPrefix =
    "HOST_VERIFY: The browser received input, but that does not prove the requested outcome. Observe the exact "
    "affected target first: ";
inline constexpr std::string_view kVerifySuffix = ". Do not repeat the input. If the read fails, say the outcome was not verified.";

struct Tab {
    std::uint64_t id;
    friend bool operator==(const Tab&, const Tab&) = default;
};
struct Scope {
    std::string text;
    friend bool operator==(const Scope&, const Scope&) = default;
};
struct Unscoped {
    friend bool operator==(const Unscoped&, const Unscoped&) = default;
};
using Target = std::variant<Tab, Scope, Unscoped>;

class Followup {
public:
    void observe(std::string_view tool, nlohmann::json& result);
    bool blocks(std::string_view tool, const nlohmann::json& args) const;
    nlohmann::json remaining_reads() const;
    const std::vector<std::pair<Target, nlohmann::json>>& entries() const { return entries_; }

private:
    std::vector<std::pair<Target, nlohmann::json>> entries_;
};

}  // namespace native_agent_core::ui_followup
