#pragma once
// Checks of a model's final answer and of single tool results: phrase
// detectors (claimed completion, announced action, claimed check), evidence
// predicates, the localized unverified-outcome answer, the skill-run texts and
// the character-bounded excerpts the driver keeps.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/tools/tool_failed.hpp"
#include "features/skills/api/skill_interpret.hpp"

namespace native_agent_core {

bool claims_completed_action(std::string_view answer);
bool announces_pending_action(std::string_view answer);
bool claims_checked(std::string_view answer);

// The localized "I couldn't verify the requested result." for the current
// interface language.
std::string_view unverified_outcome();

bool process_finished_successfully(const nlohmann::json& result);
bool has_tool_evidence(std::string_view tool, const nlohmann::json& result);

// The guardrail gate asked under the plan mode for one tool call (tool name,
// arguments, result); its verdict code. The plan mode holds back exactly the
// calls that change something outside the conversation.
using PlanGate = std::function<int(std::string_view, const nlohmann::json&, const nlohmann::json&)>;
inline constexpr int kPlanHoldsBack = 2;

bool confirms_effect(std::string_view tool, const nlohmann::json& arguments, const nlohmann::json& result,
                     const PlanGate& plan_gate);

std::string describe_change(std::string_view tool, const nlohmann::json& arguments);
std::string tail(std::string_view text, std::size_t limit);
std::string tail_head(std::string_view text, std::size_t limit);

using SkillSteps = std::span<const native_skill_interpret::StepCheck>;
std::string skill_left(SkillSteps steps, std::size_t done);
std::string skill_progress(SkillSteps steps, std::size_t done, std::string_view overall_check);

}  // namespace native_agent_core
