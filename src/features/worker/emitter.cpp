// Run events to the main window: origin, tool action log, history, publish.

#include "features/workflows/api/sequence.hpp"
#include "features/history/api/agent_history.hpp"
#include "features/worker/model_call.hpp"

namespace native_agent::worker {

std::shared_ptr<std::atomic<bool>> run_cancel_flag(const RunRef& run) {
    return std::shared_ptr<std::atomic<bool>>(run, &run->cancel_requested);
}

void emit_direct(const platform::shell::App& app, const Json& event) {
    if (app.valid()) app.emit_to(kMainWindow, kEventName, event);
}

void Emitter::emit_event(Json event) const {
    if (origin) event["origin"] = *origin;
    auto agent = event.find("agent");
    if (agent == event.end() || agent->is_null()) {
        if (auto guard = log->lock()) {
            auto& entries = **guard;
            const std::string type = event.value("type", std::string());
            if (type == "tool_intent") {
                ToolAction a;
                if (auto it = event.find("actionId"); it != event.end() && it->is_string()) a.action_id = *it;
                if (auto it = event.find("tool"); it != event.end() && it->is_string()) a.tool = *it;
                if (auto it = event.find("args"); it != event.end()) a.args = *it;
                entries.push_back(std::move(a));
            } else if (type == "tool_result") {
                bool outcome = true;
                const Json result = event.value("result", Json());
                if (result.is_object()) {
                    auto ok = result.find("ok");
                    auto error = result.find("error");
                    if (ok != result.end() && ok->is_boolean() && !ok->get<bool>()) outcome = false;
                    else if (error != result.end() && !error->is_null()) outcome = false;
                }
                auto id = event.find("actionId");
                std::string wanted = (id != event.end() && id->is_string()) ? id->get<std::string>() : "-";
                for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                    if (it->action_id == wanted) {
                        it->succeeded = outcome;
                        break;
                    }
                }
            }
        }
    }
    bool warn = false;
    if (history_enabled && !history_failed->load()) {
        if (!native_agent_history::record(paths.root, event, api_key)) {
            history_failed->exchange(true);
            warn = true;
        }
    }
    emit_direct(app, event);
    if (warn) emit_direct(app, run->event("history_warning", Json{{"text", kHistoryFailed}}));
}

void Emitter::driver_event_sink(Json event, bool workflow_step, std::atomic<bool>& stop_after_failure) const {
    if (!workflow_step) {
        auto tool = event.find("tool");
        bool watched = tool != event.end() && tool->is_string() &&
                       (*tool == "desktop_text" || *tool == "desktop_press" || *tool == "desktop_scroll" ||
                        *tool == "capture_prepare");
        if (!watched) {
            emit_event(std::move(event));
            return;
        }
    }
    if (event.value("type", std::string()) == "tool_result" &&
        native_workflow_sequence::tool_result_failed(event.value("result", Json())))
        stop_after_failure.store(true);
    if (workflow_step && event.value("type", std::string()) == "assistant") return;
    emit_event(std::move(event));
}

void Emitter::emit_desktop_notice(std::string_view phase) const {
    emit_event(run->event("desktop_notice", Json{{"phase", phase}}));
}

void Emitter::emit_capture_pending_notice() const { emit_desktop_notice("document_viewer_capture_pending"); }

void Emitter::emit_child_status(Json payload) const {
    Json event = run->event("child_status", std::move(payload));
    if (history_enabled && !history_failed->load()) {
        if (!native_agent_history::record(paths.root, event, api_key)) history_failed->store(true);
    }
    emit_direct(app, event);
}

std::vector<ToolAction> Emitter::snapshot_tool_actions() const {
    auto guard = log->lock();
    if (!guard) return {};
    std::vector<ToolAction> out;
    for (const auto& a : **guard) out.push_back(ToolAction{{}, a.tool, a.args, a.succeeded});
    return out;
}

std::string ChunkSplitter::next(const std::string& accumulated) {
    std::string chunk;
    if (accumulated.size() >= seen_.size() && accumulated.compare(0, seen_.size(), seen_) == 0)
        chunk = accumulated.substr(seen_.size());
    else
        chunk = accumulated;
    seen_ = accumulated;
    return chunk;
}

}  // namespace native_agent::worker
