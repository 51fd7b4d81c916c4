#include "core/approvals/browser_ui_approval.hpp"

#include <array>
#include <string>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "core/quit/shutdown.hpp"

namespace native_browser_ui_approval {

namespace {

constexpr std::array<std::string_view, kSlotCount> kSlotNames = {
#define TAVLINOR_APPROVAL_SLOT_NAME(id, name) std::string_view(name),
    TAVLINOR_APPROVAL_SLOTS(TAVLINOR_APPROVAL_SLOT_NAME)
#undef TAVLINOR_APPROVAL_SLOT_NAME
};

// All slots live in one array built on first use; each has its own lock, so
// nothing on the hot path is shared between slots.
struct Table {
    std::array<std::unique_ptr<detail::Core>, kSlotCount> cores;
    Table() {
        for (std::size_t i = 0; i < kSlotCount; ++i)
            cores[i] = std::make_unique<detail::Core>(static_cast<SlotId>(i));
    }
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

Instant now() { return base::mono_now(); }

std::string new_nonce() { return base::uuid_v4(); }

std::string_view slot_name(SlotId id) { return kSlotNames[static_cast<std::size_t>(id)]; }

std::optional<SlotId> slot_by_name(std::string_view name) {
    for (std::size_t i = 0; i < kSlotCount; ++i)
        if (kSlotNames[i] == name) return static_cast<SlotId>(i);
    return std::nullopt;
}

namespace detail {

Core& core(SlotId id) { return *table().cores[static_cast<std::size_t>(id)]; }

void Core::attach(const void* tag, std::string_view type_name) {
    const void* expected = nullptr;
    if (type_tag_.compare_exchange_strong(expected, tag) || expected == tag) return;
    throw std::logic_error("approval slot " + std::string(slot_name(id_)) +
                           " attached to a second prepared type " + std::string(type_name));
}

Status Core::begin_prepare(bool admitted) {
    auto guard = TRY(state_.lock_or(kUnavailable));
    auto& st = *guard;
    if (admitted && native_shutdown::admission_blocked())
        return base::fail(std::string(kShutdownBlocksPrepare));
    if (st.preparing || st.running) return base::fail(std::string(kPrepareBusy));
    st.preparing = true;
    // The older item's nonce stops working now, whatever this preparation gives.
    st.pending.reset();
    return base::ok();
}

void Core::end_prepare() {
    auto guard = state_.lock();
    if (guard) (*guard)->preparing = false;
}

Result<std::string> Core::store(bool admitted, std::unique_ptr<Box> value, std::string nonce,
                                Lifetime lifetime) {
    auto guard = TRY(state_.lock_or(kUnavailable));
    auto& st = *guard;
    if (admitted && native_shutdown::admission_blocked())
        return base::fail(std::string(kShutdownDuringPrepare));
    // The lifetime counts from the moment the item is stored, not from the
    // start of the preparation.
    st.pending = Pending{nonce, std::move(value), now() + lifetime};
    return nonce;
}

Result<Claimed<std::unique_ptr<Box>>> Core::claim(std::string_view nonce, bool admitted) {
    auto guard = TRY(state_.lock_or(kUnavailable));
    auto& st = *guard;
    if (admitted && native_shutdown::admission_blocked()) {
        // During a quit every claim revokes the preview, whatever its nonce.
        st.pending.reset();
        return base::fail(std::string(kShutdownBlocksClaim));
    }
    if (st.preparing || st.running) return base::fail(std::string(kClaimBusy));
    if (!st.pending || st.pending->nonce != nonce) return base::fail(std::string(kNoMatch));
    Pending item = std::move(*st.pending);
    st.pending.reset();
    if (!(now() < item.expires)) return base::fail(std::string(kExpired));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    st.running = Running{std::string(nonce), flag};
    return Claimed<std::unique_ptr<Box>>{std::move(item.value), std::move(flag)};
}

Result<std::unique_ptr<Box>> Core::begin_extend(std::optional<std::string_view> previous) {
    auto guard = TRY(state_.lock_or(kExtendUnavailable));
    auto& st = *guard;
    if (native_shutdown::admission_blocked()) {
        st.pending.reset();
        return base::fail(std::string(kExtendShutdownBlocks));
    }
    if (st.preparing || st.running) return base::fail(std::string(kExtendBusy));
    std::unique_ptr<Box> taken;
    if (previous) {
        if (!st.pending || st.pending->nonce != *previous) return base::fail(std::string(kExtendChanged));
        if (!(now() < st.pending->expires)) {
            st.pending.reset();
            return base::fail(std::string(kExtendExpired));
        }
        taken = std::move(st.pending->value);
    }
    st.pending.reset();
    st.preparing = true;
    return taken;
}

Result<std::string> Core::store_extended(std::unique_ptr<Box> value) {
    auto guard = TRY(state_.lock_or(kExtendUnavailable));
    auto& st = *guard;
    if (native_shutdown::admission_blocked()) return base::fail(std::string(kExtendShutdownDiscarded));
    std::string nonce = new_nonce();
    st.pending = Pending{nonce, std::move(value), now() + kDefaultLifetime};
    return nonce;
}

Result<std::string_view> Core::cancel(std::string_view nonce) {
    auto guard = TRY(state_.lock_or(kUnavailable));
    auto& st = *guard;
    // The expiry is not consulted: an expired item is withdrawn like a live one.
    if (st.pending && st.pending->nonce == nonce) {
        st.pending.reset();
        return kPendingCancelled;
    }
    if (st.running && st.running->nonce == nonce) {
        st.running->cancel->exchange(true);
        return kCancellationRequested;
    }
    return base::fail(std::string(kNotPendingOrRunning));
}

void Core::finish(std::string_view nonce) {
    auto guard = state_.lock();
    if (!guard) return;
    auto& st = **guard;
    if (st.running && st.running->nonce == nonce) st.running.reset();
}

Result<bool> Core::request_quit_cancel() {
    auto guard = TRY(state_.lock_or(kCleanupUnavailable));
    auto& st = *guard;
    st.pending.reset();
    if (st.running) st.running->cancel->exchange(true);
    return !st.preparing && !st.running;
}

}  // namespace detail

Result<std::string_view> cancel(SlotId slot, std::string_view nonce) { return detail::core(slot).cancel(nonce); }
void finish(SlotId slot, std::string_view nonce) { detail::core(slot).finish(nonce); }
Result<bool> request_quit_cancel(SlotId slot) { return detail::core(slot).request_quit_cancel(); }

}  // namespace native_browser_ui_approval
