// The tool "agent": a named sub-agent runs the driver once more, nested on
// the same run record and thread, with its own tools and a short memory of
// its earlier turns; its final answer is the tool's result.

#include <algorithm>

#include "base/uuid.hpp"
#include "features/driver/driver_state.hpp"

namespace native_agent_core::driver_detail {
namespace {

constexpr std::size_t kMaxSubAgents = 4;
constexpr std::uint64_t kMaxTurns = 3;
constexpr std::size_t kMaxTools = 8;
constexpr std::size_t kMaxTaskChars = 4000;
constexpr std::size_t kNameChars = 32;
constexpr std::size_t kReportChars = 6000;
constexpr std::size_t kErrorChars = 400;

constexpr std::string_view kRefusedStop = "서브 에이전트 요청이 계속 거절되어 작업을 멈췄습니다.";
constexpr std::string_view kGuardrailStop = "가드레일에 어긋나는 작업을 계속 요청해서 작업을 멈췄습니다.";
constexpr std::string_view kFailedPrefix = "서브 에이전트가 작업을 끝내지 못했습니다: ";

}  // namespace

Result<SubAgentArgs> SubAgentArgs::parse(const Json& args) {
    if (!args.is_object()) return base::fail("agent args must be an object");
    for (auto it = args.begin(); it != args.end(); ++it)
        if (it.key() != "agent_id" && it.key() != "tools" && it.key() != "name" && it.key() != "task")
            return base::fail("agent accepts name, task, tools and agent_id only");
    SubAgentArgs out;
    if (auto n = args.find("name"); n != args.end() && n->is_string()) {
        std::string name = trimmed(n->get<std::string>());
        if (!name.empty()) out.name = prefix_chars(name, kNameChars);
    }
    auto task = args.find("task");
    if (task == args.end() || !task->is_string()) return base::fail("agent needs a task of 1..4000 characters");
    out.task = trimmed(task->get<std::string>());
    if (out.task.empty() || count_chars(out.task) > kMaxTaskChars)
        return base::fail("agent needs a task of 1..4000 characters");
    if (auto tools = args.find("tools"); tools != args.end()) {
        if (!tools->is_array()) return base::fail("agent tools must be an array of tool names");
        for (const auto& t : *tools)
            if (!t.is_string()) return base::fail("agent tools must be tool names");
        for (const auto& t : *tools) out.tools.push_back(t.get<std::string>());
        if (out.tools.size() > kMaxTools || contains(out.tools, "agent") || contains(out.tools, "tool_schema"))
            return base::fail("agent tools: up to 8 tool names, not agent or tool_schema");
    }
    if (auto id = args.find("agent_id"); id != args.end() && id->is_string()) out.agent_id = id->get<std::string>();
    if (!out.agent_id && !out.name) return base::fail("a new sub-agent needs a name");
    return out;
}

std::string sub_agent_rules(std::string_view name, const std::vector<std::string>& tools) {
    std::string list;
    if (tools.empty()) {
        list = "none: answer from the task alone";
    } else {
        for (std::size_t i = 0; i < tools.size(); ++i) list += (i ? ", " : "") + tools[i];
        list += " (already active: call them directly)";
    }
    return "You are sub-agent \"" + std::string(name) +
           "\", working for Tavlinor's orchestrator, not talking to the user. Do only the task you are given. Your "
           "tools: " +
           list +
           ". Do not ask questions; make reasonable assumptions and say which. Finish with a final answer that is "
           "your report to the orchestrator: what you did, what you found (key facts, numbers, file names) and what "
           "is left undone, under 300 words, in the language of the task.";
}

Step Driver::agent(const Json& directive) {
    auto parsed = SubAgentArgs::parse(directive["args"]);
    if (!parsed) return host_retry(directive, "agent_refused", "agent", "HOST_AGENT: not started: " + parsed.error());
    SubAgentArgs args = std::move(*parsed);

    std::optional<std::size_t> found;
    if (args.agent_id)
        for (std::size_t i = 0; i < sub_agents.size(); ++i)
            if (sub_agents[i].id == *args.agent_id) {
                found = i;
                break;
            }

    std::string refusal;
    if (rec.nested_work.load() != 0 || !in.schema_registry)
        refusal = "sub-agents cannot be started here; do the work with your own tools";
    else if (args.agent_id && !found)
        refusal = "unknown agent_id; start a new sub-agent with a name";
    else if (found && sub_agents[*found].turns >= kMaxTurns)
        refusal = "this sub-agent already had " + std::to_string(kMaxTurns) + " turns; finish yourself";
    else if (!found && sub_agents.size() >= kMaxSubAgents)
        refusal = "at most " + std::to_string(kMaxSubAgents) +
                  " sub-agents per task; continue an existing one with its agent_id or finish yourself";
    if (!refusal.empty())
        return counted_refusal(directive, 3, kRefusedStop, "agent_refused", "agent",
                               "HOST_AGENT: not started: " + refusal + ".");

    if (auto rule = check_guardrail("Action for the user's request (" + in.request +
                                    "): start a sub-agent with the task: " + args.task))
        return counted_refusal(directive, 3, kGuardrailStop, "guardrail_action", "agent",
                               "HOST_GUARDRAIL: the sub-agent was not started because its task breaks the user's "
                               "rule: " +
                                   *rule + ". Do not retry it.");

    auto built = in.schema_registry->for_sub_agent(args.tools);
    if (!built)
        return host_retry(directive, "agent_refused", "agent",
                          "HOST_AGENT: not started: " + built.error() +
                              ". Give exact tool names from the canonical list.");

    std::size_t index;
    if (found) {
        index = *found;
    } else {
        sub_agents.push_back(SubAgentState{base::uuid_v4(), *args.name, Json::array(), 0});
        index = sub_agents.size() - 1;
    }
    const std::string entry_id = sub_agents[index].id;
    const std::string entry_name = sub_agents[index].name;

    const std::string action_id = base::uuid_v4();
    Json intent_args = Json::object();
    intent_args["name"] = entry_name;
    intent_args["task"] = args.task;
    intent_args["tools"] = args.tools;
    intent_args["agentId"] = entry_id;
    intent_args["turn"] = sub_agents[index].turns + 1;
    emit("tool_intent", Json{{"actionId", action_id}, {"tool", "agent"}, {"args", intent_args}});
    emit("status", Json{{"status", "running"}, {"toolExecutionStarted", true}, {"tool", "agent"}, {"actionId", action_id}});

    DriverInput nested;
    nested.run = in.run;
    nested.request = args.task;
    nested.system_prompt = in.system_prompt + "\n" + built->second + "\n" + sub_agent_rules(entry_name, args.tools);
    nested.conversation = sub_agents[index].messages;
    nested.input_byte_budget = in.input_byte_budget;
    const auto now = base::mono_now();
    nested.limits.max_steps = std::min<std::uint64_t>(in.limits.max_steps, kNestedRunSteps);
    nested.limits.approval_window = in.limits.approval_window;
    nested.limits.remaining = deadline > now ? deadline - now : std::chrono::nanoseconds(0);
    nested.hooks.model = in.hooks.model;
    nested.hooks.prepare = in.hooks.prepare;
    nested.hooks.execute = in.hooks.execute;
    nested.hooks.receipt = in.hooks.receipt;
    nested.hooks.helper_plan = [] { return no_pending_note(); };
    nested.hooks.report = [](std::string_view text) { return refuse_child_report(text); };
    auto parent_event = in.hooks.event;
    nested.hooks.event = [parent_event, entry_name, entry_id](Json event) {
        const Json& type = event["type"];
        if (type == "assistant") return;
        if (type == "status" && !event.contains("toolExecutionStarted")) return;
        event["agent"] = entry_name;
        event["agentId"] = entry_id;
        if (parent_event) parent_event(std::move(event));
    };
    nested.schema_registry = std::move(built->first);
    nested.guardrail_checker = in.guardrail_checker;

    rec.nested_work.fetch_add(1);
    auto outcome = drive_native_run_with_scoped_receipts(std::move(nested));
    rec.nested_work.fetch_sub(1);

    if (!outcome && rec.cancel_requested.load()) return stop(outcome.error());
    const bool ok = outcome.has_value();
    const std::string report = prefix_chars(ok ? *outcome : std::string(kFailedPrefix) + outcome.error(), kReportChars);
    auto& entry = sub_agents[index];
    ++entry.turns;
    entry.messages.push_back(Json{{"role", "user"}, {"content", args.task}});
    entry.messages.push_back(Json{{"role", "assistant"}, {"content", report}});

    Json result = Json::object();
    result["ok"] = ok;
    result["agentId"] = entry.id;
    result["name"] = entry.name;
    result["report"] = report;
    result["turnsLeft"] = kMaxTurns - entry.turns;
    result["error"] = ok ? Json(nullptr) : Json(prefix_chars(report, kErrorChars));
    emit("tool_result", Json{{"actionId", action_id}, {"tool", "agent"}, {"result", result}});
    return ledger_and_projection(directive, "agent", directive["args"], std::move(result));
}

}  // namespace native_agent_core::driver_detail
