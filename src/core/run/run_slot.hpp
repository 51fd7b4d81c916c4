#pragma once
// Run launch and ownership (the main-page caller check is in core/ipc/caller.hpp
// and applied by the dispatcher): the single run slot and the auxiliary chats, the settings
// admission that keeps settings changes and direct actions apart from runs,
// the run lookups of the decide, cancel and status commands, and the quit hook.

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "platform/shell/shell.hpp"
#include "core/ipc/caller.hpp"
#include "core/run/run_record.hpp"
#include "core/tools/execution_admission.hpp"

namespace native_agent {

using native_agent_core::RunKind;
using native_agent_core::RunRef;

inline constexpr std::string_view kRegistryUnavailable = "Native run registry unavailable";
inline constexpr std::string_view kFinishFirst = "Finish the active native operation before changing settings";
inline constexpr std::string_view kRunIdMismatch = "Native run ID does not match the active run";
inline constexpr std::string_view kRegistryBusyDuringQuit = "Native registry busy during quit";
inline constexpr std::string_view kParallelBusyDuringQuit = "Parallel chat slots busy during quit";

// The single run slot: the main-chat or worker run that last claimed it; a
// finished run stays until the next claim replaces it.
inline base::Poisonable<std::optional<RunRef>> ACTIVE;
// The auxiliary chat runs (no start path adds to it in this build).
inline base::Poisonable<std::vector<RunRef>> AUXILIARY_CHATS;
// True while a settings guard is held.
inline std::atomic<bool> SETTINGS_BUSY{false};

// Held for the duration of a settings change or direct action. Destroying it
// clears SETTINGS_BUSY first, then releases the execution lease.
class SettingsGuard {
public:
    explicit SettingsGuard(shared_execution_admission::Lease lease) : lease_(std::move(lease)) {}
    SettingsGuard(SettingsGuard&& other) noexcept : lease_(std::move(other.lease_)) { other.lease_.reset(); }
    SettingsGuard& operator=(SettingsGuard&&) = delete;
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;
    ~SettingsGuard();

private:
    std::optional<shared_execution_admission::Lease> lease_;
};

// Runs every settings step (in the order they were added; the first failure is
// returned), then admits the change unless a run, another settings change, an
// auxiliary chat or a quit is in the way.
Result<SettingsGuard> begin_settings();
// A step that must run before every settings change, whatever the admission
// then decides (the history feature withdraws its memory consent here). Adding
// the same step again does nothing.
using SettingsStep = Status (*)();
void add_settings_step(SettingsStep step);
// True when an auxiliary chat is unfinished or its list is unusable.
bool auxiliary_busy();
// The unfinished active run with this id and kind.
Result<RunRef> lookup_kind(std::string_view run_id, RunKind kind);
// The first unfinished auxiliary chat with this id.
std::optional<RunRef> lookup_auxiliary(std::string_view run_id);
// The quit coordinator's hook: cancels every unfinished run; true when idle.
Result<bool> request_quit_cancel();

}  // namespace native_agent
