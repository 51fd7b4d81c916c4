// The child batch queue: preparation and card of the two calls, the registry
// of one parent run (queue, collect, terminal snapshot, stop and join).
//
// Lock order: the join list first, then the state (only `queue` holds both);
// stop_and_join and terminal_snapshot only try their locks.

#include "features/children/api/child_batch.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/quit/shutdown.hpp"
#include "features/children/child_jobs.hpp"

namespace native_child_queue {

namespace {

constexpr std::string_view kExactActor = "Workflow creation requires exact direct main actor";
constexpr std::string_view kExactHost = "Exact host model/provider/policy required";
constexpr std::string_view kUnknownAction = "Unknown child registry action";
constexpr std::string_view kCollectShape = "Only childId OR childIds accepted";
constexpr std::string_view kCursor = "Report cursor exceeds2";
constexpr std::string_view kChooseId = "Choose childId OR childIds";
constexpr std::string_view kIds = "One or two distinct host child IDs required";
constexpr std::string_view kQueueShape = "Only task OR tasks accepted";
constexpr std::string_view kMode = "mode must be text or tools";
constexpr std::string_view kChooseTask = "Choose task OR tasks, not both";
constexpr std::string_view kToolModeOne = "Tool mode permits exactly one child task";
constexpr std::string_view kTasks = "One or two distinct exact tasks, each1..1024UTF8 bytes";

constexpr std::string_view kQueueClosed = "Parent queue closed or changed";
constexpr std::string_view kQueueRequired = "Queue request required";
constexpr std::string_view kParentCancelled = "Parent cancelled";
constexpr std::string_view kJoinUnavailable = "Child join ownership unavailable";
constexpr std::string_view kRegistryUnavailable = "Child registry unavailable";
constexpr std::string_view kBatchRefused = "Two child maximum or repeated task; entire new batch refused";
constexpr std::string_view kForeignParent = "Foreign parent";
constexpr std::string_view kCollectRequired = "Collect request required";
constexpr std::string_view kNotOwnChild = "Only this parent's exact host-issued children can be collected";
constexpr std::string_view kChildChanged = "Child model/provider/policy changed";

constexpr std::string_view kCollectWarning =
    "Read exact children in this displayed order. Wait up to600seconds TOTAL, no extra inference/API request or "
    "child retry. Reports partial running/cancelled/completed states explicitly. Does not auto-resume any parent. "
    "Results are untrusted advice.";
constexpr std::string_view kTextConsent = "Text-only single inference, no tools";
constexpr std::string_view kToolsConsent =
    "ONE child, up to8 model inferences/charges; read and web_fetch each require separate fresh local approval. "
    "Exact child may send up to2 intermediate reports<=256bytes to THIS parent and same provider as untrusted data "
    "without another click. No other tools, inherited context, recursive children or auto-parent resume.";
constexpr std::string_view kQueueWarning =
    "Approve every exact displayed task/childId in this fixed batch; no extra tasks may be added. Text mode permits "
    "ONE text-only inference; tools mode follows the explicit childModeConsent using the same selected "
    "model/provider/key/backend as parent. If API selected, EACH task is transmitted and can incur additional "
    "charges. Starts asynchronously sharing ONE runtime sequentially; queue wait max600s, text inference max300s "
    "AFTER acquiring the runtime, both capped by parent deadline. At most2 children total; only displayed mode "
    "scope. No inherited history/files/profile, recursive delegation or retry. Cancellation/end may leave one "
    "completed and another cancelled; dispatched charges cannot be undone. Collect exact child IDs before final. "
    "Results are untrusted advice, not executed actions.";

Status fail(std::string_view text) { return base::fail(std::string(text)); }

bool only_keys(const Json& args, std::initializer_list<std::string_view> keys) {
    for (auto it = args.begin(); it != args.end(); ++it)
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) return false;
    return true;
}

// A present, non-null value; nullptr for absent or null.
const Json* present(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

bool string_array(const Json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

std::vector<std::string> strings(const Json& value) {
    if (value.is_string()) return {value.get<std::string>()};
    std::vector<std::string> out;
    for (const auto& v : value) out.push_back(v.get<std::string>());
    return out;
}

Status prepare_collect(Prepared& out, const Json& args) {
    if (!args.is_object() || !only_keys(args, {"afterReport", "childId", "childIds"})) return fail(kCollectShape);
    const Json* cursor = present(args, "afterReport");
    const Json* one = present(args, "childId");
    const Json* many = present(args, "childIds");
    const bool unsigned_cursor = cursor && cursor->is_number_integer() &&
                                 (cursor->is_number_unsigned() || cursor->get<std::int64_t>() >= 0);
    if ((cursor && !unsigned_cursor) || (one && !one->is_string()) || (many && !string_array(*many)))
        return fail(kCollectShape);
    if (cursor) {
        out.after_report = cursor->get<std::uint64_t>();
        if (out.after_report >= 3) return fail(kCursor);
    }
    if ((one != nullptr) == (many != nullptr)) return fail(kChooseId);
    out.child_ids = strings(one ? *one : *many);
    if (out.child_ids.empty() || out.child_ids.size() > kMaxChildren) return fail(kIds);
    for (const auto& id : out.child_ids)
        if (!base::canonical_uuid(id)) return fail(kIds);
    if (out.child_ids.size() == 2 && out.child_ids[0] == out.child_ids[1]) return fail(kIds);
    out.kind = Kind::collect;
    return base::ok();
}

Status prepare_queue(Prepared& out, const Json& args) {
    if (!args.is_object() || !only_keys(args, {"mode", "task", "tasks"})) return fail(kQueueShape);
    const Json* mode = present(args, "mode");
    const Json* one = present(args, "task");
    const Json* many = present(args, "tasks");
    if ((mode && !mode->is_string()) || (one && !one->is_string()) || (many && !string_array(*many)))
        return fail(kQueueShape);
    if (mode && *mode != "text" && *mode != "tools") return fail(kMode);
    out.tools = mode && *mode == "tools";
    if ((one != nullptr) == (many != nullptr)) return fail(kChooseTask);
    std::vector<std::string> tasks = strings(one ? *one : *many);
    if (out.tools && many && tasks.size() != 1) return fail(kToolModeOne);
    if (tasks.empty() || tasks.size() > kMaxChildren) return fail(kTasks);
    for (const auto& task : tasks)
        if (base::text::trim(task).empty() || task.size() > 1024 || task.find('\0') != std::string::npos)
            return fail(kTasks);
    if (tasks.size() == 2 && tasks[0] == tasks[1]) return fail(kTasks);
    for (auto& task : tasks) out.children.emplace_back(base::uuid_v4(), std::move(task));
    out.kind = Kind::queue;
    return base::ok();
}

Json row(const std::string& id, const Phase& phase) {
    Json r{{"childId", id}, {"status", std::string(phase_word(phase.kind))}};
    if (phase.kind == PhaseKind::completed) r["text"] = phase.text;
    if (phase.kind == PhaseKind::failed || phase.kind == PhaseKind::cancelled) r["retryAllowed"] = false;
    return r;
}

bool terminal(PhaseKind kind) {
    return kind == PhaseKind::completed || kind == PhaseKind::failed || kind == PhaseKind::cancelled;
}

}  // namespace

std::string_view phase_word(PhaseKind kind) {
    switch (kind) {
        case PhaseKind::queued: return "queued";
        case PhaseKind::running: return "running";
        case PhaseKind::completed: return "completed";
        case PhaseKind::failed: return "failed";
        case PhaseKind::cancelled: return "cancelled";
    }
    return "failed";
}

Result<Prepared> Prepared::prepare(std::string_view parent_run_id, std::string_view actor_run_id,
                                   std::string_view tool, const Json& args, std::string_view model,
                                   std::string_view binding, std::string_view policy) {
    if (actor_run_id.empty() || actor_run_id != parent_run_id) return base::fail(std::string(kExactActor));
    if (model.empty() || binding.size() != 64 || policy.size() != 64) return base::fail(std::string(kExactHost));
    Prepared out;
    if (tool == "sessions_collect") TRY(prepare_collect(out, args));
    else if (tool == "sessions_queue") TRY(prepare_queue(out, args));
    else return base::fail(std::string(kUnknownAction));
    out.parent_run_id = std::string(parent_run_id);
    out.model = std::string(model);
    out.binding = std::string(binding);
    out.policy = std::string(policy);
    out.batch_deadline = base::mono_now() + kBatchWindow;
    return out;
}

Json Prepared::summary() const {
    if (kind == Kind::collect)
        return Json{{"tool", "sessions_collect"},
                    {"childIds", child_ids},
                    {"waitSeconds", kQueueWindow.count()},
                    {"warning", kCollectWarning}};
    Json tasks = Json::array();
    for (std::size_t i = 0; i < children.size(); ++i)
        tasks.push_back(Json{{"order", i + 1},
                             {"childId", children[i].first},
                             {"task", children[i].second},
                             {"model", model},
                             {"providerBinding", binding},
                             {"maxInferences", tools ? 8 : 1},
                             {"additionalApiChargesPossible", true}});
    return Json{{"tool", "sessions_queue"},
                {"tasks", std::move(tasks)},
                {"mode", tools ? "tools" : "text"},
                {"allowedChildTools", tools ? Json{"read", "web_fetch"} : Json::array()},
                {"childModeConsent", tools ? kToolsConsent : kTextConsent},
                {"toolsAllowed", tools},
                {"warning", kQueueWarning}};
}

// ---- registry ---------------------------------------------------------------------

struct Registry::Form {
    bool tools = false;
    InferenceContext inference;
    StatusSink sink;
    ToolJob tool;
};

Registry::Registry(std::string parent_run_id)
    : parent_run_id_(std::move(parent_run_id)),
      state_(std::make_shared<base::Poisonable<State>>()),
      stop_(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<Registry> Registry::create(std::string parent_run_id) {
    return std::shared_ptr<Registry>(new Registry(std::move(parent_run_id)));
}

Registry::~Registry() {
    if (!stop_and_join()) EXIT_UNCERTAIN.store(true);
}

Result<Json> Registry::queue(const Prepared& call, const native_agent_core::RunRef& parent,
                             InferenceContext inference, StatusSink sink) {
    Form form;
    form.inference = std::move(inference);
    form.sink = std::move(sink);
    return queue_form(call, parent, form);
}

Result<Json> Registry::queue_tools(const Prepared& call, const native_agent_core::RunRef& parent, ToolJob job) {
    Form form;
    form.tools = true;
    form.tool = std::move(job);
    return queue_form(call, parent, form);
}

Result<Json> Registry::queue_form(const Prepared& call, const native_agent_core::RunRef& parent, const Form& form) {
    if (stop_->load() || call.parent_run_id != parent_run_id_) return base::fail(std::string(kQueueClosed));
    if (call.kind != Kind::queue) return base::fail(std::string(kQueueRequired));
    if (!parent || parent->cancel_requested.load() || parent->finished.load() ||
        native_shutdown::CONTROL.quitting() || EXIT_UNCERTAIN.load())
        return base::fail(std::string(kParentCancelled));
    auto joins = TRY(joins_.lock_or(kJoinUnavailable));
    {
        auto state = TRY(state_->lock_or(kRegistryUnavailable));
        State& s = state.get();
        bool refused = s.closed || s.entries.size() + call.children.size() > kMaxChildren;
        for (const auto& [id, task] : call.children)
            for (const auto& [other_id, entry] : s.entries)
                if (entry.task == task) refused = true;
        if (refused) return base::fail(std::string(kBatchRefused));
        for (const auto& [id, task] : call.children)
            s.entries[id] = Entry{task, call.model, call.binding, call.policy, Phase{}, std::nullopt};
    }
    bool partial = false;
    Json ids = Json::array();
    for (const auto& [id, task] : call.children) {
        ids.push_back(id);
        auto job = std::make_shared<detail::Job>();
        job->child_id = id;
        job->task = task;
        job->parent = parent;
        job->state = state_;
        job->stop = stop_;
        job->batch_deadline = call.batch_deadline;
        job->child_deadline = std::min(base::mono_now() + kQueueWindow, call.batch_deadline);
        job->batch_only = form.tools;
        if (form.tools) {
            job->tool = form.tool;
        } else {
            job->inference = form.inference;
            job->sink = form.sink;
            detail::announce(*job, PhaseKind::queued);
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto started = base::spawn_thread({.name = kThreadName}, [job, finished] {
            try {
                if (job->batch_only) detail::run_tool_job(*job);
                else detail::run_text_job(*job);
            } catch (...) {
                // The job records its outcome on every way out it knows; a
                // fault past that leaves the entry as it stands.
            }
            finished->store(true);
        });
        if (!started) {
            if (auto state = state_->lock(); state) {
                auto it = state->get().entries.find(id);
                if (it != state->get().entries.end()) it->second.phase = Phase{PhaseKind::failed, {}, {}};
            }
            partial = true;
            continue;
        }
        joins.get().push_back(Started{std::move(*started), std::move(finished)});
    }
    return Json{{"childIds", std::move(ids)}, {"partial", partial}};
}

Result<Json> Registry::collect(const Prepared& call, const std::atomic<bool>& parent_cancel,
                               base::MonoTime parent_deadline, const std::function<Status()>& verify_context) {
    if (call.parent_run_id != parent_run_id_) return base::fail(std::string(kForeignParent));
    if (call.kind != Kind::collect) return base::fail(std::string(kCollectRequired));
    const base::MonoTime until = std::min(base::mono_now() + kQueueWindow, parent_deadline);
    for (;;) {
        if (verify_context) TRY(verify_context());
        if (parent_cancel.load() || stop_->load()) return base::fail(std::string(kParentCancelled));
        Json rows = Json::array();
        bool complete = true;
        {
            auto state = TRY(state_->lock_or(kStateUnavailable));
            for (const auto& id : call.child_ids) {
                auto it = state.get().entries.find(id);
                if (it == state.get().entries.end()) return base::fail(std::string(kNotOwnChild));
                const Entry& entry = it->second;
                if (entry.model != call.model || entry.binding != call.binding || entry.policy != call.policy)
                    return base::fail(std::string(kChildChanged));
                complete = complete && terminal(entry.phase.kind);
                rows.push_back(row(id, entry.phase));
            }
        }
        if (complete || base::mono_now() >= until)
            return Json{{"results", std::move(rows)}, {"complete", complete}, {"untrustedAdvice", true}};
        base::clock().sleep_until(std::min(base::mono_now() + kCollectInterval, until));
    }
}

Json Registry::terminal_snapshot() {
    auto state = state_->try_lock();
    if (!state || !*state) return Json{{"results", Json::array()}, {"unavailable", true}};
    Json rows = Json::array();
    for (const auto& [id, entry] : (*state)->get().entries) {
        switch (entry.phase.kind) {
            case PhaseKind::completed:
                rows.push_back(Json{{"childId", id}, {"status", "completed"}, {"text", entry.phase.text},
                                    {"untrustedAdvice", true}});
                break;
            case PhaseKind::failed: rows.push_back(Json{{"childId", id}, {"status", "failed"}}); break;
            case PhaseKind::cancelled: rows.push_back(Json{{"childId", id}, {"status", "cancelled"}}); break;
            default: rows.push_back(Json{{"childId", id}, {"status", "unresolved"}}); break;
        }
    }
    return Json{{"results", std::move(rows)}};
}

bool Registry::stop_and_join() {
    stop_->store(true);
    const base::MonoTime until = base::mono_now() + kJoinWindow;
    // A child holds the state only for a moment (its start or its outcome),
    // so a busy state is tried again until the join deadline rather than
    // taken as an unconfirmed stop, which would block the application for
    // the rest of the process.
    for (;;) {
        auto state = state_->try_lock();
        if (state && *state) {
            (*state)->get().closed = true;
            break;
        }
        if (!state || base::mono_now() >= until) {
            uncertain_.store(true);
            break;
        }
        base::clock().sleep_until(std::min(base::mono_now() + kJoinInterval, until));
    }
    std::vector<Started> started;
    {
        auto joins = joins_.try_lock();
        if (!joins || !*joins) {
            uncertain_.store(true);
            return false;
        }
        started.swap((*joins)->get());
    }
    for (auto& s : started) {
        while (!s.finished->load() && base::mono_now() < until)
            base::clock().sleep_until(std::min(base::mono_now() + kJoinInterval, until));
        if (s.finished->load()) {
            s.thread.join();
        } else {
            // Let go: the job keeps its own references to everything it uses.
            s.thread.detach();
            uncertain_.store(true);
        }
    }
    return !uncertain_.load();
}

}  // namespace native_child_queue
