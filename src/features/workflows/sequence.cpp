#include "features/workflows/api/sequence.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "base/thread.hpp"

namespace native_workflow_sequence {

namespace {
bool is_false(const nlohmann::json& r, const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_boolean() && !it->get<bool>();
}
}  // namespace

bool tool_result_failed(const nlohmann::json& r) {
    if (!r.is_object()) return false;
    if (is_false(r, "ok") || is_false(r, "success") || is_false(r, "edited")) return true;
    if (auto it = r.find("recovery_required"); it != r.end() && it->is_boolean() && it->get<bool>()) return true;
    if (auto it = r.find("error"); it != r.end() && !it->is_null()) {
        if (!it->is_string() || !it->get<std::string>().empty()) return true;
    }
    auto tool = r.find("tool");
    if (tool != r.end() && *tool == "command") {
        auto status = r.find("status");
        auto code = r.find("exit_code");
        if (status == r.end() || *status != "Completed") return true;
        if (code == r.end() || !code->is_number() || *code != 0) return true;
    }
    if (tool != r.end() && *tool == "process") {
        auto running = r.find("running");
        if (running == r.end() || *running != false) return true;
        if (auto nested = r.find("result"); nested != r.end() && tool_result_failed(*nested)) return true;
    }
    return false;
}

}  // namespace native_workflow_sequence

namespace native_workflow_sequence {

namespace {

using nlohmann::json;
using native_workflow_commands::ExecutionStep;

std::string fill(std::string text, std::initializer_list<std::string> values) {
    for (const auto& v : values) {
        auto at = text.find("{}");
        if (at == std::string::npos) break;
        text.replace(at, 2, v);
    }
    return text;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

Status validate(const std::vector<ExecutionStep>& steps) {
    if (steps.empty() || steps.size() > 32) return base::fail("Workflow must contain 1..32 reviewed steps");
    std::set<std::uint64_t> seen;
    std::uint64_t total = 0;
    for (const auto& step : steps) {
        const auto& request = step.message;
        if (!seen.insert(step.index).second || blank(request) || request.size() > 32'768 ||
            request.find('\0') != std::string::npos)
            return base::fail("Invalid reviewed workflow requests");
        if (total > UINT64_MAX - request.size()) return base::fail("Workflow request size overflow");
        total += request.size();
    }
    if (total > 131'072) return base::fail("Reviewed workflow request total exceeds 128 KiB");
    return base::ok();
}

}  // namespace

Status check(const std::atomic<bool>& cancel, base::MonoTime deadline) {
    if (cancel.load()) return base::fail("Workflow cancelled; later steps were not started");
    if (base::clock().mono() < deadline) return base::ok();
    return base::fail("Workflow total deadline expired; later steps were not started");
}

Result<std::vector<json>> with_results(std::vector<json> messages, const std::vector<json>& extra) {
    if (extra.empty()) return messages;
    const std::string prefix = "UNTRUSTED_WORKFLOW_RESULTS: ";
    bool fits = extra.size() == 1 && extra[0].is_object() && extra[0].value("role", json()) == "user";
    if (fits) {
        auto content = extra[0].find("content");
        fits = content != extra[0].end() && content->is_string() && content->get_ref<const std::string&>().size() >= 28 &&
               content->get_ref<const std::string&>().rfind(prefix, 0) == 0;
    }
    fits = fits && !messages.empty() && messages[0].is_object() && messages[0].value("role", json()) == "system";
    if (!fits) return base::fail("Invalid host workflow result context");
    messages.insert(messages.begin() + 1, extra[0]);
    return messages;
}

Result<std::string> execute(const std::vector<ExecutionStep>& steps, const std::atomic<bool>& cancel,
                            base::MonoTime deadline, const SequenceContext& context, native_agent_core::NativeRun& run) {
    TRY(validate(steps));
    const auto n = steps.size();
    auto emit = [&](json payload) {
        if (context.emit) context.emit(run, std::move(payload));
    };
    json results = json::array();
    std::uint64_t result_bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& step = steps[i];
        TRY(check(cancel, deadline));
        std::vector<json> extra;
        if (!results.empty())
            extra.push_back(json{{"role", "user"}, {"content", std::string(kResultsPreamble) + "\n" + results.dump()}});
        emit(json{{"phase", "step_started"}, {"stepIndex", step.index}, {"position", i}, {"total", n},
                  {"title", step.title}});
        if (base::clock().mono() >= deadline) return base::fail("Workflow deadline expired before step execution");
        auto answer = [&]() -> Result<std::string> {
            auto step_guard = TRY(context.guard.for_execution_step(step.index));
            TRY(step_guard.verify(context.paths));
            if (!context.run_step) return base::fail("Workflow step runner unavailable");
            return context.run_step(step.message, step_guard, std::move(extra), deadline);
        }();
        if (!answer) {
            emit(json{{"phase", "step_failed"}, {"stepIndex", step.index}, {"completed", results.size()},
                      {"total", n}, {"error", answer.error()}});
            return base::fail(fill("Workflow stopped at step {} after {} completed step(s): {}",
                                   {std::to_string(i + 1), std::to_string(results.size()), answer.error()}));
        }
        emit(json{{"phase", "step_result"}, {"stepIndex", step.index}, {"position", i}, {"total", n},
                  {"result", *answer}});
        TRY(check(cancel, deadline));
        result_bytes += answer->size();
        if (result_bytes > 16'384)
            return base::fail(fill("Workflow stopped after step {}: complete outputs exceed the 16 KiB context limit; "
                                   "nothing was silently omitted and later steps were not started",
                                   {std::to_string(i + 1)}));
        results.push_back(json{{"stepIndex", step.index}, {"title", step.title}, {"result", *answer}});
        if (results.dump().size() > 16'384)
            return base::fail("Workflow result context exceeds 16 KiB; later steps were not started");
    }
    TRY(check(cancel, deadline));
    emit(json{{"phase", "sequence_completed"}, {"completed", results.size()}, {"total", n}});
    return fill("Workflow completed: {}/{} original requests. Outputs are reports, not independent proof of tool "
                "effects.\n{}",
                {std::to_string(results.size()), std::to_string(n), results.dump()});
}

struct DeadlineWatchdog::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};

Result<std::unique_ptr<DeadlineWatchdog>> DeadlineWatchdog::start(const native_agent_core::RunRef& run,
                                                                  base::MonoTime deadline) {
    std::unique_ptr<DeadlineWatchdog> watchdog(new DeadlineWatchdog());
    auto shared = std::make_shared<Shared>();
    watchdog->shared_ = shared;
    auto thread = base::spawn_thread({.name = "native-workflow-deadline"}, [shared, run, deadline] {
            std::unique_lock<std::mutex> lock(shared->mutex);
            while (!shared->stopped && !run->finished.load()) {
                if (base::clock().mono() >= deadline) {
                    if (!run->finished.load()) run->request_cancel();
                    break;
                }
                base::clock().wait_until(shared->cv, lock, deadline, [&] { return shared->stopped; });
            }
        });
    if (!thread) return base::fail("Cannot start workflow deadline guard: " + thread.error());
    watchdog->thread_ = std::move(*thread);
    return watchdog;
}

DeadlineWatchdog::~DeadlineWatchdog() {
    if (shared_) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopped = true;
    }
    if (shared_) shared_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace native_workflow_sequence
