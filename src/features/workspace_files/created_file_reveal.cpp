#include "features/workspace_files/api/created_file_reveal.hpp"

namespace native_created_file_reveal {

Result<Catalog> Catalog::create(std::string_view run_id, std::string_view binding) {
    if (run_id.empty() || binding.empty()) return base::fail(std::string(kBindingRequired));
    Catalog catalog;
    catalog.run_id_ = run_id;
    catalog.binding_ = binding;
    return catalog;
}

Status Catalog::enroll(native_external_create::CreatedReceipt receipt, const file_text::CancelFlag& cancel,
                       file_text::Deadline deadline) {
    if (file_text::cancelled_or_expired(cancel, deadline)) return base::fail("Reveal cancelled or expired; no retry");
    TRY(receipt.verify(run_id_, cancel, deadline));
    if (receipts_.size() >= kMaxReceipts || closed_) return base::fail("Created-result catalog full or closed");
    receipts_.push_back(std::move(receipt));
    return base::ok();
}

}  // namespace native_created_file_reveal
