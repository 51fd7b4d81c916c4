// The calendar-deletion review: an event is deleted only after the user allowed it.

#include "features/calendars/api/calendar_review.hpp"

#include "core/run/review_channel.hpp"

namespace native_agent_core {


Result<bool> review_calendar_delete(NativeRun& run, Json args, MonoTime deadline) {
    return review::allow_or_deny(run, true, "calendar_delete_local", std::move(args), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

}  // namespace native_agent_core
