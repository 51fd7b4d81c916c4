#include "features/history/api/history_memory.hpp"

#include <optional>

#include "base/poisonable.hpp"

namespace native_history_memory {

namespace {
struct Consent {
    std::vector<std::weak_ptr<native_agent_core::NativeRun>> pins;
};

base::Poisonable<std::optional<nlohmann::json>>& review_slot() {
    static base::Poisonable<std::optional<nlohmann::json>> slot;
    return slot;
}
base::Poisonable<std::optional<Consent>>& consent_slot() {
    static base::Poisonable<std::optional<Consent>> slot;
    return slot;
}
}  // namespace

Status grant(std::vector<std::weak_ptr<native_agent_core::NativeRun>> pins) {
    auto guard = TRY(consent_slot().lock_or(kStateUnavailable));
    guard.get() = Consent{std::move(pins)};
    return base::ok();
}

bool granted() {
    auto guard = consent_slot().lock();
    return guard && guard->get().has_value();
}

Status set_review(nlohmann::json review) {
    auto guard = TRY(review_slot().lock_or(kReviewUnavailable));
    guard.get() = std::move(review);
    return base::ok();
}

bool review_pending() {
    auto guard = review_slot().lock();
    return guard && guard->get().has_value();
}

Status revoke() {
    {
        auto guard = TRY(review_slot().lock_or(kReviewUnavailable));
        guard.get().reset();
    }
    std::optional<Consent> taken;
    {
        auto guard = TRY(consent_slot().lock_or(kStateUnavailable));
        taken = std::exchange(guard.get(), std::nullopt);
    }
    if (taken) {
        for (auto& pin : taken->pins) {
            if (auto run = pin.lock(); run && !run->finished.load()) run->request_cancel();
        }
    }
    return base::ok();
}

}  // namespace native_history_memory
