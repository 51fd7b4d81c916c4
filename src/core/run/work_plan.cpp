#include "core/run/work_plan.hpp"

#include <algorithm>
#include <optional>

#include "base/json_record.hpp"
#include "core/run/review_channel.hpp"

namespace native_agent_core {

namespace work_plan {

namespace json = base::json;
using review::str;

// The two shapes of the tool's arguments; each refuses members of the other.
struct StepArgs {
    std::string task;
    std::string check;
    std::string tool;
};
struct StartArgs {
    std::string goal;
    std::vector<StepArgs> steps;
};
struct StepUpdate {
    std::uint64_t step = 0;
    std::optional<std::uint64_t> receipt;
    std::optional<std::string> blocked;
};
struct UpdateArgs {
    std::vector<StepUpdate> updates;
};

TAVLINOR_RECORD_WITH(StepArgs, (json::RecordOptions{.unknown = json::Unknown::refuse}),
                     json::field("task", &Self::task), json::field("check", &Self::check),
                     json::field("tool", &Self::tool));
TAVLINOR_RECORD_WITH(StartArgs, (json::RecordOptions{.unknown = json::Unknown::refuse}),
                     json::field("goal", &Self::goal), json::field("steps", &Self::steps));
TAVLINOR_RECORD_WITH(StepUpdate, (json::RecordOptions{.unknown = json::Unknown::refuse}),
                     json::field("step", &Self::step), json::field("receipt", &Self::receipt),
                     json::field("blocked", &Self::blocked));
TAVLINOR_RECORD_WITH(UpdateArgs, (json::RecordOptions{.unknown = json::Unknown::refuse}),
                     json::field("updates", &Self::updates));

namespace {

bool short_text(std::string_view text, std::size_t max) {
    return text.size() <= max && !review::is_blank(text) && !review::has_control_character(text);
}

bool is_pending(const Progress& p) { return std::holds_alternative<Pending>(p); }

Status start(WorkPlan& plan, StartArgs args) {
    if (plan.active()) return base::fail(str(kAlreadyActive));
    auto invalid = [] { return base::fail(str(kInvalidPlan)); };
    if (!short_text(args.goal, 240)) return invalid();
    if (args.steps.size() < 2 || args.steps.size() > 5) return invalid();
    for (const auto& step : args.steps) {
        if (!short_text(step.task, 180) || !short_text(step.check, 180)) return invalid();
        if (step.tool == "agent" || step.tool == "tool_schema" || step.tool == "task_plan" ||
            !is_supported_tool_name(step.tool))
            return invalid();
    }
    plan.goal = std::move(args.goal);
    plan.steps.clear();
    for (auto& step : args.steps)
        plan.steps.emplace_back(Step{std::move(step.task), std::move(step.check), std::move(step.tool)}, Pending{});
    return base::ok();
}

Status update(WorkPlan& plan, const UpdateArgs& args) {
    if (!plan.active() || args.updates.empty() || args.updates.size() > plan.steps.size())
        return base::fail(str(kStartFirst));
    auto steps = plan.steps;
    for (const auto& update : args.updates) {
        auto next = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return is_pending(s.second); });
        if (next == steps.end()) return base::fail(str(kNonePending));
        const auto number = static_cast<std::uint64_t>(next - steps.begin()) + 1;
        if (update.step != number) return base::fail(str(kNextFirst));
        if (update.receipt && !update.blocked) {
            const std::uint64_t receipt = *update.receipt;
            const bool recorded = std::any_of(plan.receipts.begin(), plan.receipts.end(), [&](const auto& r) {
                return r.first == receipt && r.second == next->first.tool;
            });
            const bool unused = std::all_of(steps.begin(), steps.end(), [&](const auto& s) {
                const auto* evidence = std::get_if<Evidence>(&s.second);
                return !evidence || receipt > evidence->receipt;
            });
            if (!recorded || !unused) return base::fail(str(kBadUpdate));
            next->second = Evidence{receipt};
        } else if (update.blocked && !update.receipt) {
            if (!short_text(*update.blocked, 220)) return base::fail(str(kBadUpdate));
            next->second = Blocked{*update.blocked};
        } else {
            return base::fail(str(kBadUpdate));
        }
    }
    plan.steps = std::move(steps);
    return base::ok();
}

}  // namespace

Status apply(WorkPlan& plan, const nlohmann::json& args) {
    if (auto start_args = json::read_request<StartArgs>(args)) return start(plan, std::move(*start_args));
    if (auto update_args = json::read_request<UpdateArgs>(args)) return update(plan, *update_args);
    return base::fail(str(kUsage));
}

nlohmann::json event_fields(const WorkPlan& plan) {
    nlohmann::json steps = nlohmann::json::array();
    std::size_t n = 0;
    for (const auto& [step, progress] : plan.steps) {
        nlohmann::json item = nlohmann::json::object();
        item["step"] = ++n;
        item["task"] = step.task;
        item["check"] = step.check;
        item["status"] = is_pending(progress) ? "pending" : std::holds_alternative<Evidence>(progress) ? "evidence" : "blocked";
        item["receipt"] = std::holds_alternative<Evidence>(progress) ? nlohmann::json(std::get<Evidence>(progress).receipt)
                                                                     : nlohmann::json(nullptr);
        item["reason"] = std::holds_alternative<Blocked>(progress) ? nlohmann::json(std::get<Blocked>(progress).reason)
                                                                   : nlohmann::json(nullptr);
        steps.push_back(std::move(item));
    }
    return nlohmann::json{{"goal", plan.goal}, {"steps", std::move(steps)}};
}

std::pair<std::size_t, std::size_t> counts(const WorkPlan& plan) {
    std::size_t pending = 0, blocked = 0;
    for (const auto& s : plan.steps) {
        if (is_pending(s.second)) ++pending;
        if (std::holds_alternative<Blocked>(s.second)) ++blocked;
    }
    return {pending, blocked};
}

std::pair<bool, std::uint64_t> record(WorkPlan& plan, std::uint64_t receipt, std::string_view tool, bool ok) {
    if (!ok || !plan.active()) return {false, receipt};
    plan.receipts.emplace_back(receipt, std::string(tool));
    return {true, receipt};
}

bool clear(WorkPlan& plan) {
    if (!plan.active()) return false;
    plan.goal.clear();
    plan.steps.clear();
    plan.receipts.clear();
    return true;
}

std::string updated_message(const WorkPlan& plan) {
    const auto [pending, blocked] = counts(plan);
    return "HOST_PLAN: Plan updated. Pending: " + std::to_string(pending) + "; blocked: " + std::to_string(blocked) +
           ". This grants no permission. Continue the work or give the final answer when no steps are pending.";
}

}  // namespace work_plan
}  // namespace native_agent_core
