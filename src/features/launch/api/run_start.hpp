#pragma once
// The one door through which a chat-style run starts: the request and its
// consents are checked in a fixed order, the model is bound, attachments and
// images validated, the run record and its policy actor built, the single run
// slot claimed under the run locks, and the worker started on the blocking
// pool without waiting for it. The start itself emits no event.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "core/vault/storage_paths.hpp"
#include "features/launch/api/start_request.hpp"
#include "features/providers/api/agent_image.hpp"
#include "features/workflows/api/launch_guard.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent {

inline constexpr const char* kExclusiveChatRequired = "exclusive_chat_required";
inline constexpr const char* kProfileWorkerStopped = "Profile snapshot worker stopped";
inline constexpr const char* kReviewedModelChangedBeforeStart =
    "Reviewed model changed before start; review the current model again";
inline constexpr const char* kPngWorkerFailed = "PNG validation worker failed";
inline constexpr const char* kTeamChatOnly = "Team agents run only as chat requests";
inline constexpr const char* kAgentGone = "That agent no longer exists.";
inline constexpr const char* kLaneDelegatedOnly = "Only delegated tasks run on a helper Mac";
inline constexpr const char* kParallelUnavailable = "Parallel chat slots unavailable";
inline constexpr const char* kRunAlreadyActive = "A native run is already active; cancel it before starting another";
inline constexpr const char* kOtherChat = "The previous reply belongs to a different chat.";
inline constexpr const char* kQuitting = "Tavlinor is quitting";
inline constexpr const char* kMessageSize = "Native message must be nonempty and at most 32 KiB";
inline constexpr std::size_t kMaxMessageBytes = 32768;

using LaunchGuardRef = std::optional<native_workflow_commands::LaunchGuard>;

// The wall-clock millisecond time of the latest priority start that found the
// slot taken (0: never).
inline std::atomic<std::uint64_t> PRIORITY_WAIT_MS{0};
void note_priority_waiting();

Result<NativeStartResponse> start_native_task_guarded(const platform::shell::App& app,
                                                      const platform::shell::WebviewWindow& window,
                                                      NativeStartRequest request, LaunchGuardRef launch_guard,
                                                      bool worker, bool auxiliary);
Result<NativeStartResponse> start_native_task(const platform::shell::App& app,
                                              const platform::shell::WebviewWindow& window,
                                              NativeStartRequest request, bool worker);

// The proof that a run was started directly in the main window: its own run
// id, for a main run started without a workflow, a previous run or a pet
// reply receipt; nothing otherwise.
std::optional<std::string> direct_policy_upgrade_ingress(const native_agent_core::NativeRun& run,
                                                         bool launched_by_workflow, bool previous_run,
                                                         bool pet_reply_receipt);

// Whitespace-trimmed non-empty and at most 32768 bytes untrimmed.
bool message_size_ok(std::string_view message);

}  // namespace native_agent
