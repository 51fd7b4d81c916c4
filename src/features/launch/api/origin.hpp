#pragma once
// The origins the launchers make, and the checks that a run still owns an
// effect. The owner checks stand in front of effects that
// only a fresh direct main-window run may perform; each is a pure test that
// answers success or the refusal the tool returns unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "core/vault/storage_paths.hpp"
#include "features/policy/api/main_actor.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent {

using Json = nlohmann::json;
using native_agent_core::NativeRun;

// The origins that outside launchers hand over, with the labels their runs'
// events carry; the owning feature supplies the re-verification.
NativeExecutionOrigin telegram_origin(std::int64_t bot_id, std::int64_t chat_id, std::int64_t sender_id,
                                      std::string model_id,
                                      std::function<Status(const types::StoragePaths&)> verify);
NativeExecutionOrigin once_schedule_origin(std::string schedule_id, std::uint32_t revision, std::string model_id,
                                           std::function<Status(const types::StoragePaths&)> verify_execution);
NativeExecutionOrigin recurring_origin(std::string series_id, std::string occurrence_due, std::string model_id,
                                       std::function<Status(const types::StoragePaths&)> verify_execution);
NativeExecutionOrigin channel_origin(Json label, std::function<Status(const types::StoragePaths&)> verify);

// ---- run-owner checks ------------------------------------------------------
// The first seven take the launched-by-workflow flag; the rest also whether
// the run continues a previous run. Each answers the actor (or its opt-in).

using native_global_policy::NativeMainActor;

Result<NativeMainActor*> verify_tts_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow);
Result<NativeMainActor*> verify_image_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow);
Result<NativeMainActor*> verify_music_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow);
Result<NativeMainActor*> verify_video_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow);
Result<NativeMainActor*> verify_calendar_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow);
Result<NativeMainActor*> verify_schedule_run_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow);
Result<NativeMainActor*> verify_workflow_create_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                      bool workflow);

Result<native_global_policy::NativeCapturePermit*> verify_capture_run_owner(const NativeRun& run,
                                                                           NativeExecutionOrigin& origin,
                                                                           bool workflow, bool continuation);
Result<native_global_policy::NativeDesktopPermit*> verify_desktop_run_owner(const NativeRun& run,
                                                                           NativeExecutionOrigin& origin,
                                                                           bool workflow, bool continuation);
Result<native_global_policy::NativeDesktopClickPermit*> verify_desktop_click_run_owner(const NativeRun& run,
                                                                                      NativeExecutionOrigin& origin,
                                                                                      bool workflow,
                                                                                      bool continuation);
Result<native_global_policy::NativeDesktopScrollPermit*> verify_desktop_scroll_run_owner(
    const NativeRun& run, NativeExecutionOrigin& origin, bool workflow, bool continuation);
Result<native_global_policy::NativeDesktopTextPermit*> verify_desktop_text_run_owner(const NativeRun& run,
                                                                                    NativeExecutionOrigin& origin,
                                                                                    bool workflow, bool continuation);
Result<native_global_policy::NativeSemanticPermit*> verify_semantic_run_owner(const NativeRun& run,
                                                                             NativeExecutionOrigin& origin,
                                                                             bool workflow, bool continuation);
Result<NativeMainActor*> verify_window_focus_owner(const NativeRun& run, NativeExecutionOrigin& origin, bool workflow,
                                                   bool continuation);
Result<NativeMainActor*> verify_created_reveal_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                     bool workflow, bool continuation);
Result<NativeMainActor*> verify_existing_reveal_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                      bool workflow, bool continuation);
Result<NativeMainActor*> verify_clipboard_write_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                      bool workflow, bool continuation);
Result<NativeMainActor*> verify_selected_text_copy_owner(const NativeRun& run, NativeExecutionOrigin& origin,
                                                         bool workflow, bool continuation);

// A tool-mode child's parent is still the live main run in the slot.
Status verify_tool_child_parent(std::string_view parent_run_id);

}  // namespace native_agent
