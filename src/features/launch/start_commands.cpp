// The three start commands of the main window: a main chat run, a worker run
// and the auxiliary chat (always deferred: answered null).

#include "core/ipc/ipc.hpp"
#include "features/launch/api/run_start.hpp"

namespace native_agent {

namespace {

Json answer(const NativeStartResponse& response) { return ipc::ordered(base::json::to_compact(response)); }

constexpr std::uint8_t kOwner = 12;

Result<Json> agent_start(ipc::Call& call) {
    NativeStartRequest request = call.record<NativeStartRequest>();
    auto started = start_native_task(call.app(), call.window(), std::move(request), false);
    if (!started) {
        // A user who was just refused because a run is active gets way from
        // the team scheduling for a moment.
        if (started.error().find("already active") != std::string::npos) note_priority_waiting();
        return base::fail(started.error());
    }
    return answer(*started);
}

Result<Json> worker_start(ipc::Call& call) {
    NativeWorkerStartRequest worker = call.record<NativeWorkerStartRequest>();
    NativeStartRequest request;
    request.message = std::move(worker.task);
    request.expectedModel = std::move(worker.expectedModel);
    auto started = TRY(start_native_task(call.app(), call.window(), std::move(request), true));
    return answer(started);
}

Result<Json> auxiliary_start(ipc::Call& call) {
    NativeStartRequest request = call.record<NativeStartRequest>();
    auto started = start_native_task_guarded(call.app(), call.window(), std::move(request), std::nullopt, false, true);
    if (!started) {
        if (started.error() == kExclusiveChatRequired) return Json(nullptr);
        return base::fail(started.error());
    }
    return answer(*started);
}

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_agent_start", ipc::Form::async, kOwner, main_page, ipc::Params::record<NativeStartRequest>(),
                  agent_start});
    commands.add({"native_worker_start", ipc::Form::async, kOwner, main_page,
                  ipc::Params::record<NativeWorkerStartRequest>(), worker_start});
    commands.add({"native_agent_start_auxiliary_chat", ipc::Form::async, kOwner, main_page,
                  ipc::Params::record<NativeStartRequest>(), auxiliary_start});
});

}  // namespace

}  // namespace native_agent
