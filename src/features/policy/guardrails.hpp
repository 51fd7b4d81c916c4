#pragma once
// The user's guardrails: the permission mode, the free-text rules, the tools
// that never run and the cap on tool calls per task; the file that keeps
// them, the gate that applies the mode to one tool call, the system-prompt
// block and the second-model check of a step against the rules.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace native_guardrails {

enum class Mode { manual, acceptEdits, auto_, plan };
TAVLINOR_ENUM(Mode, {Mode::manual, "manual"}, {Mode::acceptEdits, "acceptEdits"}, {Mode::auto_, "auto"},
              {Mode::plan, "plan"});

struct Guardrails {
    Mode mode = Mode::manual;
    std::string scope;
    std::string allowed;
    std::string forbidden;
    std::vector<std::string> blocked_tools;
    std::optional<std::uint32_t> max_tool_calls;

    Status validate() const;
    bool operator==(const Guardrails&) const = default;
};
TAVLINOR_RECORD_WITH(Guardrails, (json::RecordOptions{.unknown = json::Unknown::refuse, .all_default = true}),
    json::field("mode", &Self::mode),
    json::field("scope", &Self::scope),
    json::field("allowed", &Self::allowed),
    json::field("forbidden", &Self::forbidden),
    json::field("blockedTools", &Self::blocked_tools),
    json::field("maxToolCalls", &Self::max_tool_calls));

struct ModeRequest {
    Mode mode = Mode::manual;
};
TAVLINOR_RECORD_WITH(ModeRequest, (json::RecordOptions{.unknown = json::Unknown::refuse}),
    json::field("mode", &Self::mode));

inline constexpr std::string_view kFileName = "native-guardrails-v1.json";
inline constexpr std::size_t kMaxTextChars = 2000;
inline constexpr std::string_view kSaveFailed = "Could not save the guardrails.";
inline constexpr std::string_view kLimitRange = "Set the actions per task between 1 and 50.";
inline constexpr std::string_view kUnknownTool = "Unknown tool: ";

// The built-in rules shown beside the user's own, in order.
const std::vector<std::string_view>& built_in_rules();

// The stored record, or the default one when the file is missing, unreadable,
// malformed or invalid. Never fails and never touches the file.
Guardrails load(const std::filesystem::path& vault);

// Validates and replaces the file (0600, full sync, one rename).
Status save(const std::filesystem::path& vault, const Guardrails& record);

// The two load-change-save updates of the settings screen. They are
// serialised in this process so that a mode change and a rules change that
// arrive together never lose one another.
Result<Guardrails> save_rules(const std::filesystem::path& vault, Guardrails request);
Result<Mode> save_mode(const std::filesystem::path& vault, Mode mode);

// ---- gate ----------------------------------------------------------------

enum class Outcome { Ask, Run, Refuse };

Outcome gate(Mode mode, std::string_view tool, const nlohmann::json& arguments, const nlohmann::json& summary);
bool command_after_untrusted(std::string_view tool, const std::vector<std::string>& tools_already_run);
std::string prompt_block(const Guardrails& record);

// ---- model check ---------------------------------------------------------

inline constexpr std::string_view kCheckInstruction =
    "You check one step of an AI assistant against the user's rules. Reply with exactly one line: ALLOW, or "
    "BLOCK: <the rule it breaks, quoted briefly, in the rules' language>. Block only a clear violation of a rule "
    "below; whatever the rules do not forbid is ALLOW. No other text.";

// Two chat messages: {"role":"system",...}, {"role":"user",...}.
nlohmann::json check_prompt(const Guardrails& record, std::string_view step);
// No violation (nullopt) or the broken rule (at most 200 characters).
std::optional<std::string> parse_check(std::string_view reply);


}  // namespace native_guardrails
