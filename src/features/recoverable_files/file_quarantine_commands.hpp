#pragma once
// The window's road to the file quarantine: prepare, confirm and cancel
// through the quarantine's approval slot; the only road to a restore.

#include <optional>
#include <string>

#include "core/approvals/browser_ui_approval.hpp"
#include "features/recoverable_files/file_quarantine.hpp"

namespace native_file_quarantine_commands {

struct Request {
    std::string folder;
    std::string path;
    std::optional<std::string> archive_id;
    bool accept_file_read = false;
};

namespace pending {
const native_browser_ui_approval::Registry<native_file_quarantine::Prepared>& R();
}  // namespace pending

inline constexpr const char* kCancelNotice =
    "Cancellation cannot undo an already-moved file; preserve recovery locations.";

}  // namespace native_file_quarantine_commands

