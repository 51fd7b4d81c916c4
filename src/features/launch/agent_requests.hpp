#pragma once
// The request records of the run's decide, approve and cancel commands.
// Field order is the declared order: it fixes the array form.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.hpp"
#include "core/ipc/requests.hpp"

namespace native_agent {

// The record names appear in the reader's refusals ("expected struct NativeApprovalRequest").
struct NativeApprovalRequest {
    std::string run_id, action_id;
    std::string decision;  // checked by the body, which has its own message for it
};
TAVLINOR_RECORD(NativeApprovalRequest, json::field("runId", &Self::run_id),
                json::field("actionId", &Self::action_id), json::field("decision", &Self::decision));

struct NativeCancelRequest {
    std::string run_id;
};
TAVLINOR_RECORD(NativeCancelRequest, json::field("runId", &Self::run_id));

struct SkillLocalDecision {
    std::string run_id, action_id;
    std::uint64_t step_index = 0;
    std::string phase;
    std::optional<base::json::Value> choice;
    bool effect_confirmed = false;
};
TAVLINOR_RECORD(SkillLocalDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("stepIndex", &Self::step_index), json::field("phase", &Self::phase),
                json::field("choice", &Self::choice), json::field("effectConfirmed", &Self::effect_confirmed));

struct AppIntentDecision {
    std::string run_id, action_id;
    bool launch_new = false, scope_confirmed = false;
};
TAVLINOR_RECORD(AppIntentDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("launchNew", &Self::launch_new), json::field("scopeConfirmed", &Self::scope_confirmed));

enum class ClickButton { left, right, double_ };
TAVLINOR_ENUM(ClickButton, {ClickButton::left, "left"}, {ClickButton::right, "right"},
              {ClickButton::double_, "double"});
// The button of a click: left when the request leaves it out or gives null.
struct ButtonOrLeft {
    ClickButton value = ClickButton::left;
};

struct NativeClickPointRequest {
    std::string run_id, action_id;
    std::uint32_t x = 0, y = 0;
    ButtonOrLeft button;
};
TAVLINOR_RECORD(NativeClickPointRequest, json::field("runId", &Self::run_id),
                json::field("actionId", &Self::action_id), json::field("x", &Self::x), json::field("y", &Self::y),
                json::field("button", &Self::button, json::kDefault));

struct NativeDragPointsRequest {
    std::string run_id, action_id;
    ipc::requests::Point start, end;
};
TAVLINOR_RECORD(NativeDragPointsRequest, json::field("runId", &Self::run_id),
                json::field("actionId", &Self::action_id), json::field("start", &Self::start),
                json::field("end", &Self::end));

struct TabSelectionDecision {
    std::string run_id, action_id;
    std::uint64_t index = 0;
    bool scope_confirmed = false;
};
TAVLINOR_RECORD(TabSelectionDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("index", &Self::index), json::field("scopeConfirmed", &Self::scope_confirmed));

struct SemanticDecision {
    std::string run_id, action_id, action;
    bool effect_confirmed = false;
};
TAVLINOR_RECORD(SemanticDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("action", &Self::action), json::field("effectConfirmed", &Self::effect_confirmed));

struct ClipboardMainDecision {
    std::string run_id, action_id, phase, nonce;
    bool confirmed = false;
};
TAVLINOR_RECORD(ClipboardMainDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("phase", &Self::phase), json::field("nonce", &Self::nonce),
                json::field("confirmed", &Self::confirmed));

struct TaskScopeDecision {
    std::string run_id, action_id, nonce;
    bool future_changes_and_transmission_confirmed = false;
};
TAVLINOR_RECORD(TaskScopeDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("nonce", &Self::nonce),
                json::field("futureChangesAndTransmissionConfirmed", &Self::future_changes_and_transmission_confirmed));

struct RoutineDecision {
    std::string run_id, action_id, nonce;
    bool scope_and_transmission_confirmed = false;
};
TAVLINOR_RECORD(RoutineDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("nonce", &Self::nonce),
                json::field("scopeAndTransmissionConfirmed", &Self::scope_and_transmission_confirmed));

struct WindowFocusDecision {
    std::string run_id, action_id, phase, nonce;
    std::optional<std::uint64_t> index;
    bool confirmed = false;
};
TAVLINOR_RECORD(WindowFocusDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("phase", &Self::phase), json::field("nonce", &Self::nonce),
                json::field("index", &Self::index), json::field("confirmed", &Self::confirmed));

struct ExistingRevealDecision {
    std::string run_id, action_id, phase, nonce;
    std::optional<base::json::Value> choice;
    bool confirmed = false;
};
TAVLINOR_RECORD(ExistingRevealDecision, json::field("runId", &Self::run_id),
                json::field("actionId", &Self::action_id), json::field("phase", &Self::phase),
                json::field("nonce", &Self::nonce), json::field("choice", &Self::choice),
                json::field("confirmed", &Self::confirmed));

struct CreatedRevealDecision {
    std::string run_id, action_id;
    std::uint64_t index = 0;
    std::string nonce;
    bool os_selection_confirmed = false;
};
TAVLINOR_RECORD(CreatedRevealDecision, json::field("runId", &Self::run_id), json::field("actionId", &Self::action_id),
                json::field("index", &Self::index), json::field("nonce", &Self::nonce),
                json::field("osSelectionConfirmed", &Self::os_selection_confirmed));

struct ClipboardWriteDecision {
    std::string run_id, action_id, nonce;
    bool system_replacement_confirmed = false;
};
TAVLINOR_RECORD(ClipboardWriteDecision, json::field("runId", &Self::run_id),
                json::field("actionId", &Self::action_id), json::field("nonce", &Self::nonce),
                json::field("systemReplacementConfirmed", &Self::system_replacement_confirmed));

struct SelectedTextCopyDecision {
    std::string run_id, action_id, phase, nonce;
    bool confirmed = false;
};
TAVLINOR_RECORD(SelectedTextCopyDecision, json::field("runId", &Self::run_id),
                json::field("actionId", &Self::action_id), json::field("phase", &Self::phase),
                json::field("nonce", &Self::nonce), json::field("confirmed", &Self::confirmed));

struct SelectModel {
    std::string model_id;
};
TAVLINOR_RECORD(SelectModel, json::field("modelId", &Self::model_id));

}  // namespace native_agent

template <>
struct base::json::Codec<native_agent::ButtonOrLeft> {
    static std::string expected() { return base::json::expected_text<native_agent::ClickButton>(); }
    static Status read(Reader& reader, native_agent::ButtonOrLeft& out) {
        if (TRY(reader.peek()) == Kind::null) {
            TRY(reader.null());
            out.value = native_agent::ClickButton::left;
            return base::ok();
        }
        return base::json::read(reader, out.value);
    }
    static void write(Writer& writer, const native_agent::ButtonOrLeft& value) {
        base::json::write(writer, value.value);
    }
};
