#pragma once
// Cancel and status commands whose whole body is the approval slot: a cancel
// withdraws the pending item of one slot by its nonce, or asks its running
// action to stop; a status command answers a fixed statement of what the
// feature supports. The caller check (main page only) and the argument binding
// happen in the command glue before these bodies run.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/approvals/approval_slots.hpp"
#include "base/result.hpp"

namespace approval_slot_commands {

struct CancelCommand {
    std::string_view name;
    std::uint8_t owner;  // the subsystem the contract names
    native_browser_ui_approval::SlotId slot;
    std::optional<std::string_view> notice;  // none: the answer carries only "status"
};

struct StatusCommand {
    std::string_view name;
    std::uint8_t owner;
    std::string_view scope;
};

// The commands of this kind, one line each.
std::span<const CancelCommand> cancel_commands();
std::span<const StatusCommand> status_commands();
const CancelCommand* find_cancel(std::string_view name);
const StatusCommand* find_status(std::string_view name);

// {"notice"?: ..., "status": "pending_cancelled" | "cancellation_requested"}
// or the slot's message unchanged.
Result<nlohmann::json> cancel(const CancelCommand& command, std::string_view nonce);
// {"scope": ..., "supported": true}
nlohmann::json status(const StatusCommand& command);

}  // namespace approval_slot_commands
