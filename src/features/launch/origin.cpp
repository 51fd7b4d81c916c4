#include "features/launch/api/origin.hpp"

#include "core/quit/shutdown.hpp"
#include "core/run/run_slot.hpp"

namespace native_agent {

using native_global_policy::NativeMainActor;

NativeExecutionOrigin telegram_origin(std::int64_t bot_id, std::int64_t chat_id, std::int64_t sender_id,
                                      std::string model_id,
                                      std::function<Status(const types::StoragePaths&)> verify) {
    NativeExecutionOrigin origin;
    origin.kind = OriginKind::telegram;
    // The three ids travel as decimal strings, never as numbers.
    origin.description = Json{{"channel", "telegram"},
                              {"botId", std::to_string(bot_id)},
                              {"chatId", std::to_string(chat_id)},
                              {"senderId", std::to_string(sender_id)},
                              {"modelId", std::move(model_id)},
                              {"warning",
                               "Telegram-requested action. Results may be returned to this verified private chat. "
                               "Approval is only in this local app."}};
    origin.verifier = std::move(verify);
    return origin;
}

NativeExecutionOrigin once_schedule_origin(std::string schedule_id, std::uint32_t revision, std::string model_id,
                                           std::function<Status(const types::StoragePaths&)> verify_execution) {
    NativeExecutionOrigin origin;
    origin.kind = OriginKind::schedule;
    origin.description = Json{{"channel", "schedule"},
                              {"scheduleId", std::move(schedule_id)},
                              {"revision", revision},
                              {"modelId", std::move(model_id)},
                              {"warning",
                               "Explicit once scheduled task. This is not a live main-window message. Each tool "
                               "requires local approval; no external result delivery."}};
    origin.verifier = std::move(verify_execution);
    return origin;
}

NativeExecutionOrigin recurring_origin(std::string series_id, std::string occurrence_due, std::string model_id,
                                       std::function<Status(const types::StoragePaths&)> verify_execution) {
    NativeExecutionOrigin origin;
    origin.kind = OriginKind::recurring;
    origin.description = Json{{"channel", "schedule"},
                              {"seriesId", std::move(series_id)},
                              {"occurrenceDue", std::move(occurrence_due)},
                              {"modelId", std::move(model_id)},
                              {"warning",
                               "Explicit recurring task, not a live main-window message. Fresh local tool approval "
                               "required; no external result delivery."}};
    origin.verifier = std::move(verify_execution);
    return origin;
}

NativeExecutionOrigin channel_origin(Json label, std::function<Status(const types::StoragePaths&)> verify) {
    NativeExecutionOrigin origin;
    origin.kind = OriginKind::channel;
    origin.description = std::move(label);
    origin.verifier = std::move(verify);
    return origin;
}

namespace {

struct Texts {
    const char* run_kind;
    const char* origin;
    const char* lock;
    const char* ownership;
};

constexpr const char* kSlotLockMessage = "Native run ownership unavailable";
constexpr const char* kDesktopRunKind = "Desktop tool is restricted to its explicitly opted-in new direct main run";
constexpr const char* kDesktopOrigin = "This ingress cannot use desktop press";
constexpr const char* kDesktopOwnership = "Desktop action does not own the active native run slot";
constexpr const char* kNoDesktopOptIn = "No explicit desktop opt-in for this run";
constexpr Texts kDesktopTexts{kDesktopRunKind, kDesktopOrigin, kSlotLockMessage, kDesktopOwnership};

// Steps 1 to 3: the run kind and the origin; answers the actor.
Result<NativeMainActor*> run_and_origin(const NativeRun& run, NativeExecutionOrigin& origin, bool refused_flags,
                                        const Texts& texts) {
    if (refused_flags) return base::fail(texts.run_kind);
    if (run.kind == RunKind::worker || run.finished.load() || run.cancel_requested.load() ||
        native_shutdown::admission_blocked())
        return base::fail(texts.run_kind);
    NativeMainActor* actor = origin.is_direct_main() ? origin.actor.get() : nullptr;
    if (!actor) return base::fail(texts.origin);
    return actor;
}

// Steps 5 and 6: this very run record owns the slot, and no settings change runs.
Status owns_slot(const NativeRun& run, const Texts& texts) {
    auto guard = TRY(ACTIVE.lock_or(texts.lock));
    const auto& slot = guard.get();
    if (SETTINGS_BUSY.load() || !slot || !*slot || slot->get() != &run) return base::fail(texts.ownership);
    return base::ok();
}

Result<NativeMainActor*> actor_check(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow,
                                     const Texts& texts, const char* identity_message) {
    NativeMainActor* actor = TRY(run_and_origin(run, origin, workflow, texts));
    if (actor->run_id() != run.id) return base::fail(identity_message);
    TRY(owns_slot(run, texts));
    return actor;
}

template <class Permit>
Result<Permit*> ledger_check(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow, bool continuation,
                             Permit* (NativeMainActor::*get)()) {
    NativeMainActor* actor = TRY(run_and_origin(run, origin, workflow || continuation, kDesktopTexts));
    Permit* permit = (actor->*get)();
    if (!permit) return base::fail(kNoDesktopOptIn);
    TRY(permit->ledger()->verify_owner(run.id));
    TRY(owns_slot(run, kDesktopTexts));
    return permit;
}

Result<NativeMainActor*> verified_actor(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow,
                                        bool continuation, const Texts& texts,
                                        Status (NativeMainActor::*verify)(std::string_view) const) {
    NativeMainActor* actor = TRY(run_and_origin(run, origin, workflow || continuation, texts));
    TRY((actor->*verify)(run.id));
    TRY(owns_slot(run, texts));
    return actor;
}

constexpr Texts kRevealTexts{"Reveal requires active new native Main", "Reveal requires Direct Main origin",
                             "Main ownership unavailable", "Reveal no longer owns active Main"};

}  // namespace

Result<NativeMainActor*> verify_tts_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow) {
    static constexpr Texts t{"TTS tools require a direct macOS/Windows main run; no workflow, child, schedule or "
                             "remote execution",
                             "TTS tools require direct main origin", kSlotLockMessage,
                             "TTS tool does not own the active run"};
    return actor_check(run, origin, workflow, t, "TTS requires its exact direct main actor");
}

Result<NativeMainActor*> verify_image_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow) {
    static constexpr Texts t{"Image generation require a direct macOS/Windows main run; no workflow, child, "
                             "schedule or remote execution",
                             "Image generation require direct main origin", kSlotLockMessage,
                             "Image generation does not own the active run"};
    return actor_check(run, origin, workflow, t, "Image generation requires exact direct main actor");
}

Result<NativeMainActor*> verify_music_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow) {
    static constexpr Texts t{"Music generation require a direct macOS/Windows main run; no workflow, child, "
                             "schedule or remote execution",
                             "Music generation require direct main origin", kSlotLockMessage,
                             "Music generation does not own the active run"};
    return actor_check(run, origin, workflow, t, "Music generation requires exact direct main actor");
}

Result<NativeMainActor*> verify_video_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow) {
    static constexpr Texts t{"Video generation require a direct macOS/Windows main run; no workflow, child, "
                             "schedule or remote execution",
                             "Video generation require direct main origin", kSlotLockMessage,
                             "Video generation does not own the active run"};
    return actor_check(run, origin, workflow, t, "Video generation requires exact direct main actor");
}

Result<NativeMainActor*> verify_calendar_run_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                   bool workflow) {
    static constexpr Texts t{"Calendar tools require a direct macOS main run; no workflow, child, schedule or remote "
                             "execution",
                             "Calendar tools require direct main origin", kSlotLockMessage,
                             "Calendar tool does not own the active run"};
    return actor_check(run, origin, workflow, t, "Calendar requires its exact direct main actor");
}

Result<NativeMainActor*> verify_schedule_run_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                   bool workflow) {
    static constexpr Texts t{"Schedule tools require a direct macOS/Windows main run; no workflow, child, schedule "
                             "or remote execution",
                             "Schedule tools require direct main origin", kSlotLockMessage,
                             "Schedule tool does not own the active run"};
    return actor_check(run, origin, workflow, t, "Schedule requires exact direct main actor");
}

Result<NativeMainActor*> verify_workflow_create_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                      bool workflow) {
    static constexpr Texts t{"Workflow creations require a direct macOS/Windows main run; no workflow, child, "
                             "schedule or remote execution",
                             "Workflow creations require direct main origin", kSlotLockMessage,
                             "Workflow creation does not own the active run"};
    return actor_check(run, origin, workflow, t, "Workflow creation requires exact direct main actor");
}

Result<native_global_policy::NativeCapturePermit*> verify_capture_run_owner(const NativeRun& run,
                                                                           NativeExecutionOrigin& origin,
                                                                           bool workflow, bool continuation) {
    NativeMainActor* actor = TRY(run_and_origin(run, origin, workflow || continuation, kDesktopTexts));
    auto* permit = actor->capture_permit();
    if (!permit) return base::fail(kNoDesktopOptIn);
    TRY(owns_slot(run, kDesktopTexts));
    return permit;
}

Result<native_global_policy::NativeDesktopPermit*> verify_desktop_run_owner(const NativeRun& run,
                                                                           NativeExecutionOrigin& origin,
                                                                           bool workflow, bool continuation) {
    return ledger_check(run, origin, workflow, continuation, &NativeMainActor::desktop_permit);
}

Result<native_global_policy::NativeDesktopClickPermit*> verify_desktop_click_run_owner(const NativeRun& run,
                                                                                      NativeExecutionOrigin& origin,
                                                                                      bool workflow,
                                                                                      bool continuation) {
    return ledger_check(run, origin, workflow, continuation, &NativeMainActor::click_permit);
}

Result<native_global_policy::NativeDesktopScrollPermit*> verify_desktop_scroll_run_owner(
    const NativeRun& run, NativeExecutionOrigin& origin, bool workflow, bool continuation) {
    return ledger_check(run, origin, workflow, continuation, &NativeMainActor::scroll_permit);
}

Result<native_global_policy::NativeDesktopTextPermit*> verify_desktop_text_run_owner(const NativeRun& run,
                                                                                    NativeExecutionOrigin& origin,
                                                                                    bool workflow, bool continuation) {
    return ledger_check(run, origin, workflow, continuation, &NativeMainActor::text_permit);
}

Result<native_global_policy::NativeSemanticPermit*> verify_semantic_run_owner(const NativeRun& run,
                                                                             NativeExecutionOrigin& origin,
                                                                             bool workflow, bool continuation) {
    return ledger_check(run, origin, workflow, continuation, &NativeMainActor::semantic_permit);
}

Result<NativeMainActor*> verify_window_focus_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow,
                                                   bool continuation) {
    static constexpr Texts t{"Window focus requires active fresh native Main", "Direct Main origin required",
                             "Main registry unavailable", "Window focus no longer owns Main"};
    return verified_actor(run, origin, workflow, continuation, t, &NativeMainActor::verify_window_focus);
}

Result<NativeMainActor*> verify_created_reveal_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                     bool workflow, bool continuation) {
    return verified_actor(run, origin, workflow, continuation, kRevealTexts, &NativeMainActor::verify_created_reveal);
}

Result<NativeMainActor*> verify_existing_reveal_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                      bool workflow, bool continuation) {
    return verified_actor(run, origin, workflow, continuation, kRevealTexts,
                          &NativeMainActor::verify_existing_reveal);
}

Result<NativeMainActor*> verify_clipboard_write_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                      bool workflow, bool continuation) {
    static constexpr Texts t{"Clipboard write requires active new native Main",
                             "Clipboard write requires direct Main origin", "Main ownership unavailable",
                             "Clipboard write no longer owns active Main"};
    return verified_actor(run, origin, workflow, continuation, t, &NativeMainActor::verify_clipboard_write);
}

Result<NativeMainActor*> verify_selected_text_copy_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                         bool workflow, bool continuation) {
    static constexpr Texts t{"Selected-text copy requires active new native Main",
                             "Selected-text copy requires direct Main origin", "Main ownership unavailable",
                             "Selected-text copy no longer owns active Main"};
    return verified_actor(run, origin, workflow, continuation, t, &NativeMainActor::verify_selected_text_copy);
}

Status verify_tool_child_parent(std::string_view parent_run_id) {
    auto guard = TRY(ACTIVE.lock_or("Parent registry unavailable"));
    const auto& slot = guard.get();
    if (!slot || !*slot) return base::fail("Parent unavailable");
    const auto& run = **slot;
    if (run.id == parent_run_id && run.kind == RunKind::main && !run.finished.load() &&
        !run.cancel_requested.load() && !native_shutdown::admission_blocked())
        return base::ok();
    return base::fail("Exact live Main parent required");
}

}  // namespace native_agent
