#pragma once
// Approval slots: where an action that the user must confirm waits between its
// preparation and its confirmation.
//
// A slot keeps at most one prepared item (under a fresh nonce, until a monotonic
// expiry) and at most one running mark (the claimed nonce and the action's
// cancel flag). The item is claimed by its exact nonce once, before it
// expires, and never while the application is quitting. The slot's lock is
// held only for its own bookkeeping, never while a feature prepares or runs.
//
// Every slot of the application is one line of approval_slots.hpp, so that the
// quit sweep and the cancel commands reach it before its feature exists. A
// feature attaches its prepared type to its slot:
//
//   namespace native_image_generate_commands::pending {
//   inline const native_browser_ui_approval::Registry<native_image_generate::Prepared>
//       R{native_browser_ui_approval::SlotId::image_generate};
//   }
//
//   auto nonce = TRY(pending::R.prepare_admitted([&]() -> Result<Prepared> { ... }));
//   auto summary = TRY(pending::R.inspect(nonce));          // T::summary() const
//   ...
//   auto claim = TRY(pending::R.claim_admitted(nonce));
//   native_browser_ui_approval::Done done{pending::R, nonce};  // finish() on every path
//   run(std::move(claim.value), claim.cancel);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "core/approvals/approval_slots.hpp"
#include "base/poisonable.hpp"
#include "base/result.hpp"

namespace native_browser_ui_approval {

// Messages, byte for byte.
inline constexpr std::string_view kUnavailable = "Browser approval registry unavailable";
inline constexpr std::string_view kShutdownBlocksPrepare = "Application shutdown blocks new UI approvals";
inline constexpr std::string_view kShutdownDuringPrepare = "Application shutdown began while preparing UI approval";
inline constexpr std::string_view kPrepareBusy = "Another browser lifecycle operation is in progress";
inline constexpr std::string_view kLifetimeInvalid = "Artifact review lifetime must be at most30minutes";
inline constexpr std::string_view kShutdownBlocksClaim = "Application shutdown blocks UI confirmation; preview revoked";
inline constexpr std::string_view kClaimBusy = "Browser lifecycle operation is busy";
inline constexpr std::string_view kNoMatch = "Browser approval does not match; prepare again";
inline constexpr std::string_view kExpired = "Browser approval expired; prepare again";
inline constexpr std::string_view kInspectMiss = "Browser approval expired or changed; prepare again";
inline constexpr std::string_view kNotPendingOrRunning = "Browser approval is no longer pending or running";
inline constexpr std::string_view kCleanupUnavailable = "UI approval cleanup state unavailable";
inline constexpr std::string_view kExtendUnavailable = "UI approval unavailable";
inline constexpr std::string_view kExtendShutdownBlocks = "Shutdown blocks capture collection";
inline constexpr std::string_view kExtendBusy = "UI operation busy";
inline constexpr std::string_view kExtendChanged = "Previous capture changed or consumed";
inline constexpr std::string_view kExtendExpired = "Previous capture expired";
inline constexpr std::string_view kExtendShutdownDiscarded = "Shutdown discarded capture collection";

// Status words of cancel().
inline constexpr std::string_view kPendingCancelled = "pending_cancelled";
inline constexpr std::string_view kCancellationRequested = "cancellation_requested";

using Instant = std::chrono::steady_clock::time_point;
using Lifetime = std::chrono::nanoseconds;
inline constexpr Lifetime kDefaultLifetime = std::chrono::seconds(60);
inline constexpr Lifetime kMaxLifetime = std::chrono::seconds(1800);

// Shared between the slot's running mark and the action; raised, never lowered.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The monotonic clock every expiry is measured on: base::clock(), which tests
// replace with a manual one.
Instant now();

// A fresh version 4 UUID in its 36-character lowercase form.
std::string new_nonce();

namespace detail {

struct Box {
    virtual ~Box() = default;
};
template <class T>
struct TypedBox final : Box {
    explicit TypedBox(T&& v) : value(std::move(v)) {}
    T value;
};

}  // namespace detail

// One prepared item awaiting confirmation. The registry never looks inside it.
struct Pending {
    std::string nonce;
    std::unique_ptr<detail::Box> value;
    Instant expires;
};

// The claimed action that is executing now.
struct Running {
    std::string nonce;
    CancelFlag cancel;
};

struct State {
    std::optional<Pending> pending;
    std::optional<Running> running;
    bool preparing = false;
};

// What a claim hands over: the item, moved out of the slot, and the flag that
// cancel and quit cancellation raise.
template <class T>
struct Claimed {
    T value;
    CancelFlag cancel;
};

namespace detail {

// The untyped slot: its lock and state. Operations that need no knowledge of
// the prepared type (cancel, finish, quit cancellation) live here, so they work
// on every slot of the table whether or not its feature is built.
class Core {
public:
    explicit Core(SlotId id) : id_(id) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    SlotId id() const { return id_; }

    Result<std::string_view> cancel(std::string_view nonce);
    void finish(std::string_view nonce);
    Result<bool> request_quit_cancel();

    // Records the prepared type of the slot; a second, different type is a bug.
    void attach(const void* type_tag, std::string_view type_name);

    // Steps of the generic operations, each one short hold of the lock.
    Status begin_prepare(bool admitted);
    void end_prepare();  // the Reset guard's body
    Result<std::string> store(bool admitted, std::unique_ptr<Box> value, std::string nonce,
                              Lifetime lifetime);
    Result<Claimed<std::unique_ptr<Box>>> claim(std::string_view nonce, bool admitted);
    Result<std::unique_ptr<Box>> begin_extend(std::optional<std::string_view> previous);
    Result<std::string> store_extended(std::unique_ptr<Box> value);

    template <class F>
    auto inspect(std::string_view nonce, F&& summary) -> Result<decltype(summary(std::declval<const Box&>()))> {
        auto guard = TRY(state_.lock_or(kUnavailable));
        auto& st = *guard;
        if (!st.pending || st.pending->nonce != nonce || !(now() < st.pending->expires))
            return base::fail(std::string(kInspectMiss));
        return summary(static_cast<const Box&>(*st.pending->value));
    }

    // For tests and diagnostics.
    bool poisoned() const { return state_.poisoned(); }
    base::Poisonable<State>& state_for_test() { return state_; }

private:
    SlotId id_;
    base::Poisonable<State> state_;
    std::atomic<const void*> type_tag_{nullptr};
};

Core& core(SlotId id);

template <class T>
inline constexpr char type_tag = 0;

template <class T>
concept HasSummary = requires(const T& t) { t.summary(); };

}  // namespace detail

// Untyped access through the slot table, for the cancel commands and the quit
// sweep.
Result<std::string_view> cancel(SlotId slot, std::string_view nonce);
void finish(SlotId slot, std::string_view nonce);
Result<bool> request_quit_cancel(SlotId slot);

// The typed face of one slot of the table.
template <class T>
class Registry {
public:
    explicit Registry(SlotId id) : core_(&detail::core(id)) {
        core_->attach(&detail::type_tag<T>, typeid(T).name());
    }

    // A slot outside the table, for tests that need a fresh slot of their own.
    explicit Registry(detail::Core& standalone) : core_(&standalone) {}

    SlotId id() const { return core_->id(); }

    // Admission-gated preparation with a 60-second lifetime.
    template <class F>
    Result<std::string> prepare_admitted(F&& step) const {
        return prepare_with(true, kDefaultLifetime, std::forward<F>(step));
    }

    // As prepare_admitted with the feature's lifetime, more than zero and at
    // most 30 minutes.
    template <class F>
    Result<std::string> prepare_admitted_with_ttl(Lifetime lifetime, F&& step) const {
        if (lifetime <= Lifetime::zero() || lifetime > kMaxLifetime)
            return base::fail(std::string(kLifetimeInvalid));
        return prepare_with(true, lifetime, std::forward<F>(step));
    }

    // Preparation without the quit admission tests (the child-task preview makes
    // its own inside its step).
    template <class F>
    Result<std::string> prepare(F&& step) const {
        return prepare_with(false, kDefaultLifetime, std::forward<F>(step));
    }

    Result<Claimed<T>> claim_admitted(std::string_view nonce) const { return claim_with(nonce, true); }
    Result<Claimed<T>> claim(std::string_view nonce) const { return claim_with(nonce, false); }

    // Grows a collection by one step: `grow` receives the collection taken from
    // the slot (or none when a new one starts) and answers the grown one; it
    // runs without the lock while the slot is marked preparing.
    template <class F>
    Result<std::string> extend_admitted(std::optional<std::string_view> previous, F&& grow) const {
        auto taken = TRY(core_->begin_extend(previous));
        Reset reset{core_};
        std::optional<T> collection;
        if (taken) collection.emplace(std::move(static_cast<detail::TypedBox<T>&>(*taken).value));
        taken.reset();
        Result<T> grown = std::forward<F>(grow)(std::move(collection));
        if (!grown) return base::fail(std::move(grown).error());
        return core_->store_extended(std::make_unique<detail::TypedBox<T>>(std::move(*grown)));
    }

    // The summary of the live pending item with this nonce, made under the lock.
    template <class F>
    auto inspect(std::string_view nonce, F&& summary) const
        -> Result<std::invoke_result_t<F&, const T&>> {
        return core_->inspect(nonce, [&](const detail::Box& box) {
            return summary(static_cast<const detail::TypedBox<T>&>(box).value);
        });
    }
    auto inspect(std::string_view nonce) const
        requires detail::HasSummary<T>
    {
        return inspect(nonce, [](const T& v) { return v.summary(); });
    }

    Result<std::string_view> cancel(std::string_view nonce) const { return core_->cancel(nonce); }
    void finish(std::string_view nonce) const { core_->finish(nonce); }
    Result<bool> request_quit_cancel() const { return core_->request_quit_cancel(); }

    detail::Core* core_for_done() const { return core_; }

private:
    struct Reset {
        detail::Core* core;
        ~Reset() { core->end_prepare(); }
    };

    template <class F>
    Result<std::string> prepare_with(bool admitted, Lifetime lifetime, F&& step) const {
        TRY(core_->begin_prepare(admitted));
        Reset reset{core_};
        Result<T> prepared = std::forward<F>(step)();
        if (!prepared) return base::fail(std::move(prepared).error());
        auto box = std::make_unique<detail::TypedBox<T>>(std::move(*prepared));
        return core_->store(admitted, std::move(box), new_nonce(), lifetime);
    }

    Result<Claimed<T>> claim_with(std::string_view nonce, bool admitted) const {
        auto claimed = TRY(core_->claim(nonce, admitted));
        auto& box = static_cast<detail::TypedBox<T>&>(*claimed.value);
        return Claimed<T>{std::move(box.value), std::move(claimed.cancel)};
    }

    detail::Core* core_;
};

// Calls finish() with the claimed nonce when the confirm step ends, on every
// path. Arm it right after a successful claim.
class Done {
public:
    template <class T>
    Done(const Registry<T>& slot, std::string nonce) : core_(slot.core_for_done()), nonce_(std::move(nonce)) {}
    Done(SlotId slot, std::string nonce) : core_(&detail::core(slot)), nonce_(std::move(nonce)) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    ~Done() { core_->finish(nonce_); }

private:
    detail::Core* core_;
    std::string nonce_;
};

}  // namespace native_browser_ui_approval
