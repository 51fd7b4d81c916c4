#pragma once
// Inside the worker: the performers and notices the execute router hands a
// tool for one call. Performers carry out one effect for the tool (a media
// request, the visual model call, the application chooser, the clipboard
// write of a selected-text copy); notices publish a run event along the
// worker's own event path. Each call is synchronous on the calling thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/managed_state.hpp"
#include "core/tools/tool_performers.hpp"
#include "features/apps/api/selected_app_host.hpp"
#include "features/images/api/image_transport.hpp"
#include "features/media/api/media_transport.hpp"
#include "features/worker/model_call.hpp"
#include "features/worker/scopes.hpp"

namespace native_agent::worker {

inline constexpr std::string_view kMainWindowUnavailable = "Main window unavailable";
inline constexpr std::string_view kSelectedTextCopyDirectMainOnly = "Selected text copy is Direct Main only";
inline constexpr std::string_view kVisualProviderChanged = "Visual provider changed before image dispatch";
inline constexpr std::string_view kVisualDeadline = "Visual inference deadline; no retry";

// The values of the run pass the performers and notices capture; they
// outlive every call built from them.
struct PerformerContext {
    platform::shell::App app;
    types::StoragePaths paths;
    RunRef run;
    const NativeExecutionOrigin* origin = nullptr;
    Result<HostPolicyModel> host_model = base::fail(std::string("Native model binding missing"));
    Result<std::string> delegation = base::fail(std::string("Start-of-run provider binding missing"));
    bool launch_guard = false;
    bool previous_run = false;
    std::shared_ptr<const native_global_policy::NativeRunPolicy> policy;  // null: `policy_error`
    std::string policy_error;
    SessionRef session;
    std::shared_ptr<LeaseCell> lease;
    const Emitter* emitter = nullptr;
};

// The set for one tool call with the grant its preparation obtained.
std::unique_ptr<native_agent::ToolPerformers> make_tool_performers(
    std::shared_ptr<const PerformerContext> context, const native_global_policy::NativePolicyGrant& grant,
    std::string_view run_id);

}  // namespace native_agent::worker

namespace native_agent::run_worker {

using native_agent::Bytes;
using native_agent::PerformerCancel;
using native_agent::worker::PerformerContext;

Result<Bytes> send_image_generation(const native_image_generate::Approved& request, std::string_view key,
                                    const PerformerCancel& cancel, base::MonoTime deadline);
Result<Bytes> send_image_edit(const native_image_edit::Approved& request, std::string_view key,
                              const PerformerCancel& cancel, base::MonoTime deadline);
Result<Bytes> send_music_generation(const native_music_generate::Approved& request, std::string_view key,
                                    const PerformerCancel& cancel, base::MonoTime deadline);
Result<Json> run_video_job(native_video_generate::Approved request, std::string_view key,
                           const PerformerCancel& cancel, base::MonoTime deadline);

// The sibling model call for visual proposals: session, owner, model, grant
// and provider checks, then one call limited to the time left.
Result<Json> visual_model_call(const PerformerContext& ctx, const native_global_policy::NativePolicyGrant& grant,
                               types::LocalRuntimeState* local_runtime, std::vector<Json> messages,
                               base::MonoTime deadline);
Result<Json> run_visual_model_call(const PerformerContext& ctx, const native_global_policy::NativePolicyGrant& grant,
                                   std::vector<Json> messages, base::MonoTime deadline);

Result<native_selected_app_tool_host::Prepared> choose_selected_app(const platform::shell::App& app, bool launch_new,
                                                                    const PerformerCancel& cancel,
                                                                    base::MonoTime deadline);

Result<Json> copy_selected_text_to_clipboard(const PerformerContext& ctx, std::string text, base::MonoTime deadline);

void emit_child_status(const PerformerContext& ctx, Json payload);
void emit_desktop_notice(const PerformerContext& ctx, std::string_view phase);

}  // namespace native_agent::run_worker
