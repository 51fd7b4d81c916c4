// The run-owner checks lent to the worker, which cannot include this feature.

#include "features/launch/api/origin.hpp"

namespace native_agent {

namespace {

template <class T>
Status status_of(const Result<T>& checked) {
    if (!checked) return base::fail(checked.error());
    return base::ok();
}

Status run_owner(OwnerCheck which, const NativeRun& run, const NativeExecutionOrigin& given, bool workflow,
                 bool continuation) {
    // The checks only read the origin; they take it by reference to hand its actor on.
    auto& origin = const_cast<NativeExecutionOrigin&>(given);
    switch (which) {
        case OwnerCheck::none: return base::ok();
        case OwnerCheck::workflow_create: return status_of(verify_workflow_create_owner(run, origin, workflow));
        case OwnerCheck::tts: return status_of(verify_tts_run_owner(run, origin, workflow));
        case OwnerCheck::image: return status_of(verify_image_run_owner(run, origin, workflow));
        case OwnerCheck::music: return status_of(verify_music_run_owner(run, origin, workflow));
        case OwnerCheck::video: return status_of(verify_video_run_owner(run, origin, workflow));
        case OwnerCheck::calendar: return status_of(verify_calendar_run_owner(run, origin, workflow));
        case OwnerCheck::schedule: return status_of(verify_schedule_run_owner(run, origin, workflow));
        case OwnerCheck::existing_reveal:
            return status_of(verify_existing_reveal_owner(run, origin, workflow, continuation));
        case OwnerCheck::created_reveal:
            return status_of(verify_created_reveal_owner(run, origin, workflow, continuation));
        case OwnerCheck::window_focus: return status_of(verify_window_focus_owner(run, origin, workflow, continuation));
        case OwnerCheck::clipboard_write:
            return status_of(verify_clipboard_write_owner(run, origin, workflow, continuation));
        case OwnerCheck::selected_text_copy:
            return status_of(verify_selected_text_copy_owner(run, origin, workflow, continuation));
        case OwnerCheck::desktop: return status_of(verify_desktop_run_owner(run, origin, workflow, continuation));
        case OwnerCheck::desktop_click:
            return status_of(verify_desktop_click_run_owner(run, origin, workflow, continuation));
        case OwnerCheck::desktop_text:
            return status_of(verify_desktop_text_run_owner(run, origin, workflow, continuation));
        case OwnerCheck::desktop_scroll:
            return status_of(verify_desktop_scroll_run_owner(run, origin, workflow, continuation));
        case OwnerCheck::semantic: return status_of(verify_semantic_run_owner(run, origin, workflow, continuation));
        case OwnerCheck::capture: return status_of(verify_capture_run_owner(run, origin, workflow, continuation));
    }
    return base::fail(std::string("Native run ownership unavailable"));
}

const bool registered = [] {
    update_launch_hooks([](LaunchHooks& hooks) { hooks.run_owner = run_owner; });
    return true;
}();

}  // namespace

}  // namespace native_agent
