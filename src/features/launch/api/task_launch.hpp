#pragma once
// Runs started without a message from the main window: a message from a
// paired chat channel, a remote task from the paired Telegram chat, a due
// one-time task and a due occurrence of a recurring series. Each launcher
// re-verifies its source, creates a worker-kind run record, claims the single
// run slot and hands the run to the worker without waiting for it; the
// returned record is how the caller follows the run.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "core/run/run_record.hpp"
#include "features/channels/api/ingress.hpp"
#include "features/schedules_once/api/proof.hpp"
#include "features/schedules_recurring/api/proof.hpp"
#include "features/telegram/api/remote.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent {

inline constexpr const char* kUnsupportedChannelTask = "Unsupported channel task";
inline constexpr const char* kUnsupportedTelegramTask = "Unsupported native Telegram task";
// The slot lock's text in the launchers outside the main window.
inline constexpr const char* kNativeRegistryUnavailable = "Native registry unavailable";

// Run on the channel's listener thread, which waits for the answer.
Result<native_agent_core::RunRef> start_channel_task(const platform::shell::App& app,
                                                     native_chat_channels::IngressRef ingress, std::string message);
// Run in the Telegram poller's task. After a failed attach the admitted run
// has been cancelled and finished, and the attach error is returned.
Result<native_agent_core::RunRef> start_verified_telegram_task(const platform::shell::App& app,
                                                               native_telegram_remote::IngressRef ingress,
                                                               std::string task);
// Run by the schedule pumps on the blocking pool once they claimed the task;
// the run id is the one recorded in the claim.
Result<native_agent_core::RunRef> start_verified_schedule_task(const platform::shell::App& app,
                                                               native_once_schedule::ProofRef proof);
Result<native_agent_core::RunRef> start_verified_recurring_task(const platform::shell::App& app,
                                                                native_recurring_store::ProofRef proof);

}  // namespace native_agent
