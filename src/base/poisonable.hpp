#pragma once
// Poisonable<T>: a value guarded by a mutex that becomes unavailable for good
// when a holder of the lock unwinds with an exception, so that half-updated
// state is never read as if it were whole.
//
//   auto guard = slot.lock();          // Result<Guard>: fails once poisoned
//   auto guard = TRY(slot.lock_or("State unavailable"));  // fails with the caller's text
//   auto guard = slot.try_lock();      // Result<std::optional<Guard>>: nullopt when busy
//   auto guard = slot.lock_ignoring_poison();  // for callers that must go on

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace base {

inline constexpr const char* kPoisonedMessage = "lock poisoned";

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }

    private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Poisonable() = default;
    template <class... Args>
    explicit Poisonable(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // Blocks until the lock is free. Fails with kPoisonedMessage once poisoned;
    // callers map that to their own "… unavailable" text.
    Result<Guard> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_) return fail(kPoisonedMessage);
        return Guard(this, std::move(lock));
    }

    // lock(), failing with `message` in place of kPoisonedMessage: the
    // "lock, or fail with this text" of the callers that have their own text.
    Result<Guard> lock_or(std::string_view message) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_) return fail(std::string(message));
        return Guard(this, std::move(lock));
    }

    // Never blocks: nullopt when another holder has the lock.
    Result<std::optional<Guard>> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::optional<Guard>{};
        if (poisoned_) return fail(kPoisonedMessage);
        return std::optional<Guard>(Guard(this, std::move(lock)));
    }

    // For the callers that go on with the value even after a holder failed.
    Guard lock_ignoring_poison() {
        std::unique_lock<std::mutex> lock(mutex_);
        return Guard(this, std::move(lock));
    }

    bool poisoned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace base
