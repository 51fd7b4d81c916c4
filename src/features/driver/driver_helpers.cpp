// The fixed hooks that nested runs and the tool-mode child run receive.

#include "features/driver/api/driver.hpp"

namespace native_agent_core {

Result<std::optional<std::string>> no_pending_note() { return std::optional<std::string>{}; }

Result<nlohmann::json> refuse_child_report(std::string_view) {
    return base::fail(std::string(kSubAgentReportRefused));
}

Result<ReceiptPtr> no_scoped_receipt(const PreparedCall&, const std::atomic<bool>&, std::string_view, base::MonoTime) {
    return ReceiptPtr{};
}

}  // namespace native_agent_core
