#pragma once
// The live work plan of a run: a short goal and two to five steps, each closed
// in order with a receipt (a successful result of the step's own tool, recorded
// after the plan started) or a concrete blocked reason. Receipts are evidence,
// never approval. The driver owns one plan per run.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/tools/tool_names.hpp"

namespace native_agent_core {

namespace work_plan {

inline constexpr std::string_view kUsage =
    "Use task_plan {goal,steps:[{task,check,tool}]} or {updates:[{step,receipt} or {step,blocked}]}";
inline constexpr std::string_view kAlreadyActive = "A plan is already active. Update it; do not restart completed work.";
inline constexpr std::string_view kInvalidPlan =
    "A plan needs a short goal and two to five steps, each with a task, a check and an actual tool name";
inline constexpr std::string_view kStartFirst = "Start a plan first and update one or more pending steps";
inline constexpr std::string_view kNonePending = "No plan steps are pending";
inline constexpr std::string_view kNextFirst = "Resolve the next pending step first";
inline constexpr std::string_view kBadUpdate = "Use an unused matching receipt from this plan, or a concrete blocked reason";
inline constexpr std::string_view kNoLivePlans =
    "This run does not use live work plans. Continue with the user's request without task_plan.";

struct Step {
    std::string task;
    std::string check;
    std::string tool;
};

struct Pending {};
struct Evidence {
    std::uint64_t receipt;
};
struct Blocked {
    std::string reason;
};
using Progress = std::variant<Pending, Evidence, Blocked>;

struct WorkPlan {
    std::string goal;
    std::vector<std::pair<Step, Progress>> steps;
    std::vector<std::pair<std::uint64_t, std::string>> receipts;

    bool active() const { return !steps.empty(); }
};

Status apply(WorkPlan& plan, const nlohmann::json& args);
nlohmann::json event_fields(const WorkPlan& plan);
std::pair<std::size_t, std::size_t> counts(const WorkPlan& plan);  // (pending, blocked)
std::pair<bool, std::uint64_t> record(WorkPlan& plan, std::uint64_t receipt, std::string_view tool, bool ok);
bool clear(WorkPlan& plan);

// The host message after a successful update.
std::string updated_message(const WorkPlan& plan);

}  // namespace work_plan
}  // namespace native_agent_core
