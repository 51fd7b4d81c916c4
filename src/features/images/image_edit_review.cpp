// The image-edit review: an image leaves the machine for editing only after the
// user allowed exactly that transmission.

#include "features/images/api/image_edit_review.hpp"

#include "core/run/review_channel.hpp"

namespace native_agent_core {


Result<bool> review_image_edit(NativeRun& run, Json payload, MonoTime deadline) {
    return review::allow_or_deny(run, false, "image_edit_transmit", std::move(payload), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

}  // namespace native_agent_core
