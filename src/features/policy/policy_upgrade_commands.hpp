#pragma once
// Prepare, confirm and cancel of the policy upgrade through its approval slot.

#include "core/approvals/browser_ui_approval.hpp"
#include "features/policy/policy_upgrade.hpp"

namespace native_policy_upgrade_commands {

namespace pending {
inline const native_browser_ui_approval::Registry<native_policy_upgrade::Prepared> P{
    native_browser_ui_approval::SlotId::policy_upgrade};
}

inline constexpr std::string_view kPrepareStopped = "Local policy inspection stopped; no transition confirmed";
inline constexpr std::string_view kConfirmUncertain =
    "Transition outcome uncertain; retain the displayed backup and receipt paths. Original was not overwritten; do "
    "not retry automatically";


}  // namespace native_policy_upgrade_commands
