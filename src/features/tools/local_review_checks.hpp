#pragma once
// The last-moment re-check of the tools that act after a private local
// review: right before each step of the flow, this run must still own the
// claim, hold its grants and talk to the provider it started with.

#include "features/tools/api/routers.hpp"

namespace native_agent::local_review {

struct RecheckTexts {
    OwnerCheck owner;
    std::string_view provider_changed;
};

// Boundary, the owner check of the flow, the desktop-sequence pair (its
// semantic owner and grant) when the call has one, the call grant, the model
// check, and the provider binding of the model against the start-of-run one.
Status recheck(ExecuteContext& ctx, const PolicyPrepared& call, std::string_view run_id, MonoTime deadline,
               const RecheckTexts& texts);

}  // namespace native_agent::local_review
