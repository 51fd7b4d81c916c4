// The capture-save review: a captured PDF is saved only after the user allowed it.

#include "features/capture/api/capture_review.hpp"

#include "core/run/review_channel.hpp"

namespace native_agent_core {


Result<bool> review_capture_pdf(NativeRun& run, Json payload, MonoTime deadline) {
    return review::allow_or_deny(run, false, "capture_pdf_save_local", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

}  // namespace native_agent_core
