#pragma once
// What a tool's execution may ask the run to do for it, and the run events it
// may publish along the run's own event path. The execute router builds one
// set for each tool call (`ExecView::performers`); every call is synchronous
// and answers success or the message of its refusal, which the tool reports
// as it sees fit. The request types belong to the features that own them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_image_generate {
struct Approved;
}
namespace native_image_edit {
struct Approved;
}
namespace native_music_generate {
struct Approved;
}
namespace native_video_generate {
struct Approved;
}
namespace native_selected_app_tool_host {
struct Prepared;
}

namespace native_agent {

using Bytes = std::vector<std::uint8_t>;
using PerformerCancel = std::shared_ptr<std::atomic<bool>>;

class ToolPerformers {
public:
    virtual ~ToolPerformers() = default;

    // One approved media request, sent once; the provider's body.
    virtual Result<Bytes> send_image_generation(const native_image_generate::Approved& request, std::string_view key,
                                                const PerformerCancel& cancel, base::MonoTime deadline) = 0;
    virtual Result<Bytes> send_image_edit(const native_image_edit::Approved& request, std::string_view key,
                                          const PerformerCancel& cancel, base::MonoTime deadline) = 0;
    virtual Result<Bytes> send_music_generation(const native_music_generate::Approved& request, std::string_view key,
                                                const PerformerCancel& cancel, base::MonoTime deadline) = 0;
    // The approved video action is handed over; its result is the tool's own.
    virtual Result<nlohmann::json> run_video_job(native_video_generate::Approved&& request, std::string_view key,
                                                 const PerformerCancel& cancel, base::MonoTime deadline) = 0;
    // The reviewed screenshot's messages to the run's model, within the deadline.
    virtual Result<nlohmann::json> run_visual_model_call(std::vector<nlohmann::json> messages,
                                                         base::MonoTime deadline) = 0;
    // The application chooser behind the main window; `launch_new` comes from
    // the tool's app-intent review.
    virtual Result<native_selected_app_tool_host::Prepared> choose_selected_app(bool launch_new,
                                                                                const PerformerCancel& cancel,
                                                                                base::MonoTime deadline) = 0;
    // The reviewed selected text onto the clipboard.
    virtual Result<nlohmann::json> copy_selected_text_to_clipboard(std::string text, base::MonoTime deadline) = 0;

    // Notices: never fail.
    // {"childId", "phase"} as a "child_status" event.
    virtual void emit_child_status(nlohmann::json payload) = 0;
    // "click_capture_pending", "click_pending", "drag_pending" or "right_click_pending".
    virtual void emit_desktop_notice(std::string_view phase) = 0;
};

}  // namespace native_agent
