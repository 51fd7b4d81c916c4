#pragma once
// A one-shot channel: one value from one sender to one receiver, with a timed
// receive that reads the process clock (so a ManualClock drives time-outs).
//
//   auto [tx, rx] = base::oneshot<int>();
//   base::spawn_blocking([tx = std::move(tx)]() mutable { tx.send(42); });
//   auto got = rx.recv_for(5s);   // std::expected<int, base::RecvError>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.hpp"

namespace base {

enum class RecvError {
    timeout,       // the deadline passed first
    disconnected,  // the sender was dropped without sending
    empty,         // try_recv: nothing yet
};

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // Delivers the value; false when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        state->value.emplace(std::move(value));
        state->cv.notify_all();
        return true;
    }
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    void drop() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        state->cv.notify_all();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    ~OneShotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }

    // Blocks until the value arrives or the sender is dropped.
    std::expected<T, RecvError> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->value || !state_->sender_alive; });
        return take();
    }
    // Blocks until the value, the sender's drop, or the deadline on base::clock().
    std::expected<T, RecvError> recv_until(MonoTime deadline) {
        std::unique_lock lock(state_->mutex);
        bool ready = clock().wait_until(state_->cv, lock, deadline, [&] {
            return state_->value.has_value() || !state_->sender_alive;
        });
        if (!ready) return std::unexpected(RecvError::timeout);
        return take();
    }
    std::expected<T, RecvError> recv_for(Duration d) { return recv_until(clock().mono() + d); }
    std::expected<T, RecvError> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (!state_->value && state_->sender_alive) return std::unexpected(RecvError::empty);
        return take();
    }

private:
    std::expected<T, RecvError> take() {
        if (!state_->value) return std::unexpected(RecvError::disconnected);
        T v = std::move(*state_->value);
        state_->value.reset();
        return v;
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace base
