#pragma once
// The child batch queue of one parent run. "sessions_queue" hands one or two
// self-contained tasks to depth-1 children that work in the background, each
// on a thread of its own beside a watcher; "sessions_collect" reads their
// phases and answers later in the same run.
//
//   auto registry = Registry::create(run->id);            // worker start
//   auto call = TRY(Prepared::prepare(run->id, actor_run_id, tool, args, model, binding, policy));
//   ... the user approves call.summary() ...
//   registry->queue(call, run, inference, sink)  or  registry->collect(call, ...)
//   registry->stop_and_join(); registry->terminal_snapshot();  // run end
//
// A text child makes exactly one model inference with the parent's model and
// answers {"type":"final","text"}; a tools child drives a tool-mode child run
// (handed in as a `ToolJob`). Nothing is kept on disk.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "core/quit/shutdown.hpp"
#include "core/run/run_record.hpp"

namespace native_child_queue {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxChildren = 2;
inline constexpr std::chrono::seconds kBatchWindow{1800};
inline constexpr std::chrono::seconds kQueueWindow{600};
inline constexpr std::chrono::seconds kInferenceWindow{300};
inline constexpr std::chrono::milliseconds kWatchInterval{10};
inline constexpr std::chrono::milliseconds kCollectInterval{10};
inline constexpr std::chrono::milliseconds kJoinInterval{5};
inline constexpr std::chrono::seconds kJoinWindow{3};
inline constexpr const char* kThreadName = "native-text-child";

// Texts of the job threads.
inline constexpr std::string_view kCancelledBeforeInference = "Child cancelled before inference";
inline constexpr std::string_view kStateUnavailable = "Child state unavailable";
inline constexpr std::string_view kMissing = "Child missing";
inline constexpr std::string_view kAlreadyStarted = "Child was already started";
inline constexpr std::string_view kStartRecorded = "Child start already recorded";
inline constexpr std::string_view kDispatchStopped = "Child dispatch stopped before a confirmed result; no retry";

enum class PhaseKind : std::uint8_t { queued, running, completed, failed, cancelled };
// "queued", "running", "completed", "failed", "cancelled".
std::string_view phase_word(PhaseKind kind);

struct Phase {
    PhaseKind kind = PhaseKind::queued;
    base::MonoTime started{};  // running
    std::string text;          // completed: the child's answer as it came
};

struct Entry {
    std::string task;
    std::string model;
    std::string binding;
    std::string policy;
    Phase phase;
    std::optional<base::MonoTime> start;  // written once, when the child starts
};

struct State {
    std::map<std::string, Entry> entries;  // by child id, byte order
    bool closed = false;
};
using StateRef = std::shared_ptr<base::Poisonable<State>>;

enum class Kind : std::uint8_t { queue, collect };

// One approved "sessions_queue" or "sessions_collect" call.
struct Prepared {
    Kind kind = Kind::queue;
    std::vector<std::pair<std::string, std::string>> children;  // queue: (child id, task), in task order
    std::vector<std::string> child_ids;                          // collect, in the order given
    std::string parent_run_id;
    std::string model;
    std::string binding;  // 64 characters
    std::string policy;   // 64 characters
    base::MonoTime batch_deadline{};
    std::uint64_t after_report = 0;  // collect only
    bool tools = false;              // queue only: mode "tools"

    // `actor_run_id` is the run id of the direct main actor the router found
    // (empty when there is none).
    static Result<Prepared> prepare(std::string_view parent_run_id, std::string_view actor_run_id,
                                    std::string_view tool, const Json& args, std::string_view model,
                                    std::string_view binding, std::string_view policy);
    // The approval card.
    Json summary() const;
};

// What a text child needs of its parent's worker.
struct InferenceContext {
    // The child-queue context check (the parent still current, the same
    // model, provider binding and policy); its text is the child's failure.
    std::function<Status()> verify_context;
    // One inference with the parent's model binding: waits for the parent's
    // shared model session until `wait_deadline` (giving up when `cancel` is
    // set), runs `start` once the session is held (the context check and the
    // start step; its error is the answer, and no inference is made), then
    // infers `messages`; the reply read as one JSON value.
    std::function<Result<Json>(std::vector<Json> messages, base::MonoTime wait_deadline,
                               std::shared_ptr<std::atomic<bool>> cancel, const std::function<Status()>& start)>
        infer;
};

// Receives each "child_status" payload {"childId", "phase"} of a text batch.
using StatusSink = std::function<void(Json payload)>;

// A tools-mode child: its own run record and the drive of its child run.
struct ToolJob {
    native_agent_core::RunRef child;
    // Drives the child run to its end ({"type":"final","text"} or the error);
    // `cancel` is the job's cancel flag, `deadline` the batch deadline.
    std::function<Result<Json>(std::shared_ptr<std::atomic<bool>> cancel, base::MonoTime deadline)> drive;
};

class Registry {
public:
    static std::shared_ptr<Registry> create(std::string parent_run_id);
    // Stops and joins once more; an unconfirmed stop raises EXIT_UNCERTAIN.
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The text form: one inference per child, "child_status" to `sink`.
    Result<Json> queue(const Prepared& call, const native_agent_core::RunRef& parent, InferenceContext inference,
                       StatusSink sink);
    // The tools form: one child driven by `job`, no events.
    Result<Json> queue_tools(const Prepared& call, const native_agent_core::RunRef& parent, ToolJob job);
    // Waits (polling every 10 ms) up to 600 s or the parent's deadline for the
    // requested children to end; `verify_context` runs on every pass.
    Result<Json> collect(const Prepared& call, const std::atomic<bool>& parent_cancel, base::MonoTime parent_deadline,
                         const std::function<Status()>& verify_context);
    // {"results": [...]} or {"results": [], "unavailable": true}; never waits.
    Json terminal_snapshot();
    // Closes the registry and joins the child threads within 3 s; false when
    // a thread was let go or the registry's locks were busy or broken.
    bool stop_and_join();

    const std::string& parent_run_id() const { return parent_run_id_; }

private:
    explicit Registry(std::string parent_run_id);
    struct Started {
        base::Thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    struct Form;
    Result<Json> queue_form(const Prepared& call, const native_agent_core::RunRef& parent, const Form& form);

    std::string parent_run_id_;
    StateRef state_;
    std::shared_ptr<std::atomic<bool>> stop_;
    base::Poisonable<std::vector<Started>> joins_;
    std::atomic<bool> uncertain_{false};
};
using RegistryRef = std::shared_ptr<Registry>;

// What a run's worker lends the child-queue tools: kept on the run record
// (`run.extension<RunChildren>()`), set before the driver's first turn.
struct RunChildren {
    // The facts the calls bind to, read afresh at preparation.
    struct Facts {
        std::string actor_run_id;  // the direct main actor's run id, empty without one
        std::string model;
        std::string binding;
        std::string policy;
    };
    RegistryRef registry;
    std::weak_ptr<native_agent_core::NativeRun> parent;
    std::function<Result<Facts>()> facts;
    // The context check for the facts a call was prepared with.
    std::function<Status(const Prepared& call)> verify_context;
    // The inference of InferenceContext, bound to the call's model and provider binding.
    std::function<Result<Json>(const Prepared& call, std::vector<Json> messages, base::MonoTime wait_deadline,
                               std::shared_ptr<std::atomic<bool>> cancel, const std::function<Status()>& start)>
        infer;
    StatusSink sink;
    base::MonoTime run_deadline{};
};

}  // namespace native_child_queue
