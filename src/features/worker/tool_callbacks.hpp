#pragma once
// Inside the worker: the effect re-checks handed to tools. For every approved
// tool call the execute router builds them from the values of the run pass and
// of the call (its grant, the run id, the step deadline); the tool calls them
// before its first effect and after every wait. Each is a fixed sequence of
// checks, the first refusal ending it; nothing is cached between calls, so a
// change of model, key or policy shows at the very next call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/tool_callbacks.hpp"
#include "features/providers/api/agent_image.hpp"
#include "features/tools/api/routers.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent::run_worker {

inline constexpr std::string_view kImageProviderChanged = "Original chat provider changed; review image request again";
inline constexpr std::string_view kMusicProviderChanged = "Original chat provider changed; review music request again";
inline constexpr std::string_view kVideoProviderChanged = "Original chat provider changed; review video request again";
inline constexpr std::string_view kOpenAiKeyUnavailable = "Registered OpenAI API key unavailable";
inline constexpr std::string_view kMusicKeyUnavailable = "MiniMax music API key unavailable";
inline constexpr std::string_view kVideoKeyUnavailable = "MiniMax video API key unavailable";
inline constexpr std::string_view kImageConsentModelChanged =
    "Selected model changed after image consent; reselect/reconfirm before sending. No image was sent";
inline constexpr std::string_view kImageEditProviderChanged = "Original image edit provider changed";
inline constexpr std::string_view kImageEditKeyUnavailable = "Registered OpenAI image-edit key unavailable";
inline constexpr std::string_view kScheduleProviderChanged = "Approved schedule provider changed";
inline constexpr std::string_view kWaitProviderChanged = "Original wait provider changed";
inline constexpr std::string_view kWaitNeedsNewMain = "Wait requires a new direct Main request";
inline constexpr std::string_view kVisualProviderChanged = "Reviewed visual provider changed";
inline constexpr std::string_view kDelegationProviderChanged = "Delegation provider changed; no continuation";
inline constexpr std::string_view kDragOptInRequired = "Current drag opt-in required";
inline constexpr std::string_view kClickOptInRequired = "Separate click opt-in required";
inline constexpr std::string_view kTypedKeyOptInRequired = "Current typed-key opt-in required";
inline constexpr std::string_view kDirectMainRequired = "Direct Main required";
inline constexpr std::string_view kScrollOptInRequired = "Explicit scroll opt-in required";
// A fresh-input step in a run whose actor holds no text-insertion opt-in (the
// permit's own text for a missing insertion consent).
inline constexpr std::string_view kInsertionConsentRequired =
    "Saved input requires explicit insertion consent for this exact Main";
// When the launch lent no owner check (a program without it).
inline constexpr std::string_view kOwnershipUnavailable = "Native run ownership unavailable";

using KeyLoader = std::function<Result<std::optional<std::string>>()>;

// The values of one run pass that every tool call's callbacks read. Shared by
// the pass and every callback built from it, so each outlives the tool call.
struct PassCallbackValues {
    RunRef run;
    types::StoragePaths paths;
    Result<HostPolicyModel> host_model = base::fail(std::string("Native model binding missing"));
    Result<std::string> delegation = base::fail(std::string("Start-of-run provider binding missing"));
    const NativeExecutionOrigin* origin = nullptr;  // its actor when the run is direct main
    bool launch_guard = false;                      // started from a reviewed workflow launch
    bool previous_run = false;                      // continues an earlier run
    std::shared_ptr<const native_global_policy::NativeRunPolicy> policy;  // null: `policy_error`
    std::string policy_error;
    std::optional<native_agent_image::ImageInput> images;
    // The keychain reads of the media keys.
    KeyLoader music_key;
    KeyLoader video_key;
};

// What the callbacks of one tool call capture.
struct ToolCallContext {
    std::shared_ptr<const PassCallbackValues> pass;
    native_global_policy::NativePolicyGrant grant;
    std::string run_id;
    base::MonoTime step_deadline{};
};

// The grants a skill run's steps re-check, derived once from the approved plan.
struct SkillStepGrants {
    SkillStepPlan plan;
    Result<native_global_policy::NativePolicyGrant> semantic = base::fail(std::string());
    std::optional<Result<native_global_policy::NativePolicyGrant>> click;   // click-type steps
    std::optional<Result<native_global_policy::NativePolicyGrant>> scroll;  // scroll steps
    std::optional<Result<native_global_policy::NativePolicyGrant>> text;    // a fresh-input step
};

Result<std::string> image_generation_effect_check(const ToolCallContext& c);
Result<std::string> music_effect_check(const ToolCallContext& c);
Result<std::string> video_effect_check(const ToolCallContext& c);
Result<ImageEditClearance> image_edit_effect_check(const ToolCallContext& c);
Status schedule_effect_check(const ToolCallContext& c, std::string_view approved_model,
                             std::string_view approved_binding);
Status calendar_effect_check(const ToolCallContext& c);
Status browser_effect_check(const ToolCallContext& c, const BrowserWaits& waits);
Status desktop_click_effect_check(const ToolCallContext& c);
Status delegate_effect_check(const ToolCallContext& c);
Status semantic_effect_check(const ToolCallContext& c);
Status semantic_tab_close_effect_check(const ToolCallContext& c);
Status viewer_capture_effect_check(const ToolCallContext& c);
SkillStepGrants skill_step_grants(const ToolCallContext& c, const SkillStepPlan& plan);
Status skill_step_effect_check(const ToolCallContext& c, const SkillStepGrants& grants);

// The callbacks of one call, over its context.
std::unique_ptr<native_agent::ToolCallbacks> tool_callbacks(ToolCallContext context);

// The execute router's builder of each call's callbacks for one pass.
decltype(native_agent::ExecuteContext::tool_callbacks) tool_callbacks_builder(
    std::shared_ptr<const PassCallbackValues> pass);

}  // namespace native_agent::run_worker
