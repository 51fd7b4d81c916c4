#include "core/approvals/approval_slot_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/approvals/browser_ui_approval.hpp"

namespace approval_slot_commands {

namespace {

using native_browser_ui_approval::SlotId;

constexpr std::string_view kActivationNotice = "Already sent activation key effects cannot be undone.";
constexpr std::string_view kSaveNotice = "Already requested disk-save effects cannot be undone.";
constexpr std::string_view kPointerNotice = "Already moved cursor or clicked effects cannot be undone.";
constexpr std::string_view kPressNotice = "Cancellation cannot undo an already-dispatched press.";
constexpr std::string_view kAppLaunchNotice = "Cancellation cannot undo an already requested app launch.";
constexpr std::string_view kWindowCloseNotice = "Already requested window closing and data loss cannot be undone.";
static_assert(kActivationNotice.size() == 53 && kSaveNotice.size() == 53 && kPointerNotice.size() == 57 &&
              kPressNotice.size() == 53 && kAppLaunchNotice.size() == 57);

constexpr CancelCommand kCancel[] = {
    {"native_activation_cancel", 22, SlotId::activation, kActivationNotice},
    {"native_save_cancel", 22, SlotId::save, kSaveNotice},
    {"native_navigation_cancel", 22, SlotId::navigation, kPointerNotice},
    {"native_desktop_press_cancel", 23, SlotId::desktop_press, kPressNotice},
    {"native_recorded_app_cancel", 43, SlotId::recorded_app, kAppLaunchNotice},
    {"native_named_session_cancel", 33, SlotId::named_session, std::nullopt},
    {"native_window_close_cancel", 22, SlotId::window_close, kWindowCloseNotice},
    {"native_visual_drag_cancel", 22, SlotId::visual_drag, kPointerNotice},
    // The Escape feature shares the pointer notice on purpose: the texts the
    // page shows for both are the same.
    {"native_escape_cancel", 22, SlotId::escape, kPointerNotice},
};

constexpr std::string_view kDragScope =
    "Mac/Windows single-primary-display current window visual left-button straight drag only. No "
    "stored-coordinate replay.";
constexpr std::string_view kSaveScope =
    "Mac/Windows single-primary-display current window Fixed Cmd+S/Ctrl+S for current explicitly scoped "
    "native editable document. No stored-coordinate replay.";
constexpr std::string_view kActivationScope =
    "Mac/Windows single-primary-display current window Enter/Space with exact focused native Button only; "
    "Enter must equal default Button; modal/web/unknown targets rejected. No stored-coordinate replay.";
constexpr std::string_view kEscapeScope =
    "Mac/Windows single-primary-display current window Escape with exactly focused AX/UIA Button only. No "
    "stored-coordinate replay.";
constexpr std::string_view kNavigationScope =
    "Mac/Windows single-primary-display current window Closed navigation enum with exact focused non-text "
    "controls only. No stored-coordinate replay.";
constexpr std::string_view kWindowCloseScope =
    "one reviewed native window close request, not forced quit, keyboard shortcut or dialog acceptance";
static_assert(kDragScope.size() == 117 && kSaveScope.size() == 153 && kActivationScope.size() == 198 &&
              kEscapeScope.size() == 126 && kNavigationScope.size() == 144);

constexpr StatusCommand kStatus[] = {
    {"native_visual_drag_status", 22, kDragScope},
    {"native_save_status", 22, kSaveScope},
    {"native_activation_status", 22, kActivationScope},
    {"native_escape_status", 22, kEscapeScope},
    {"native_navigation_status", 22, kNavigationScope},
    {"native_window_close_status", 22, kWindowCloseScope},
};

}  // namespace

std::span<const CancelCommand> cancel_commands() { return kCancel; }
std::span<const StatusCommand> status_commands() { return kStatus; }

const CancelCommand* find_cancel(std::string_view name) {
    for (const auto& c : kCancel)
        if (c.name == name) return &c;
    return nullptr;
}

const StatusCommand* find_status(std::string_view name) {
    for (const auto& c : kStatus)
        if (c.name == name) return &c;
    return nullptr;
}

Result<nlohmann::json> cancel(const CancelCommand& command, std::string_view nonce) {
    auto word = TRY(native_browser_ui_approval::cancel(command.slot, nonce));
    nlohmann::json out = nlohmann::json::object();
    if (command.notice) out["notice"] = std::string(*command.notice);
    out["status"] = std::string(word);
    return out;
}

nlohmann::json status(const StatusCommand& command) {
    nlohmann::json out = nlohmann::json::object();
    out["scope"] = std::string(command.scope);
    out["supported"] = true;
    return out;
}

}  // namespace approval_slot_commands


// The rows of these commands: main page only; the cancels bind the strict
// `Nonce` record before the body runs.
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"

namespace approval_slot_commands {
namespace {

const ipc::Registration registered([](ipc::Registry& commands) {
    for (const auto& command : cancel_commands()) {
        commands.add({command.name, ipc::Form::sync, command.owner, ipc::Caller::main_page(),
                      ipc::Params::record<ipc::requests::Nonce>(),
                      [&command](ipc::Call& call) -> Result<nlohmann::json> {
                          const auto& nonce = call.request().at("nonce");
                          return cancel(command, nonce.get_ref<const std::string&>());
                      }});
    }
    for (const auto& command : status_commands()) {
        commands.add({command.name, ipc::Form::sync, command.owner, ipc::Caller::main_page(),
                      ipc::Params::app_window(),
                      [&command](ipc::Call&) -> Result<nlohmann::json> { return status(command); }});
    }
});

}  // namespace
}  // namespace approval_slot_commands
