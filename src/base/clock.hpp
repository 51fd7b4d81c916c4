#pragma once
// The process clock. Every expiry, time-out and polling interval reads time
// through base::clock(), so tests install a ManualClock and move time forward
// by hand: a 5-minute expiry is tested in milliseconds.
//
//   auto deadline = base::clock().mono() + 5min;
//   ...
//   base::ScopedManualClock manual;   // in a test
//   manual->advance(5min);            // wakes every wait whose deadline passed

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime mono() const = 0;
    virtual WallTime wall() const = 0;

    // Waits on `cv` (with `lock` held) until `pred()` holds or the deadline
    // on this clock passes. Returns pred(). Notify `cv` as usual to wake it.
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            MonoTime deadline, const std::function<bool()>& pred) = 0;

    // Runs `fn` once the deadline on this clock passes (on a thread of the
    // clock's choosing; keep it short or hand work on). Returns a handle whose
    // cancel() stops a callback that has not run yet.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };
    virtual std::shared_ptr<Timer> call_at(MonoTime deadline, std::function<void()> fn) = 0;

    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                  const std::function<bool()>& pred) {
        return wait_until(cv, lock, mono() + d, pred);
    }
    void sleep_until(MonoTime deadline);
    void sleep_for(Duration d) { sleep_until(mono() + d); }
};

// The real clocks (steady_clock, system_clock).
class SystemClock final : public Clock {
public:
    MonoTime mono() const override;
    WallTime wall() const override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    MonoTime deadline, const std::function<bool()>& pred) override;
    std::shared_ptr<Timer> call_at(MonoTime deadline, std::function<void()> fn) override;
};

// Time that moves only when advanced. Waits wake when an advance passes their
// deadline; call_at callbacks run inside advance(), on the advancing thread,
// in deadline order.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'800'000'000)));
    ~ManualClock() override;
    MonoTime mono() const override;
    WallTime wall() const override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    MonoTime deadline, const std::function<bool()>& pred) override;
    std::shared_ptr<Timer> call_at(MonoTime deadline, std::function<void()> fn) override;

    // Moves both clocks forward. Do not hold a lock that a waiter needs.
    void advance(Duration d);
    // Sets the wall clock alone (the monotonic clock never goes back).
    void set_wall(WallTime wall);
    // Number of threads currently blocked in wait_until/sleep on this clock:
    // lets a test advance only once the code under test is waiting.
    std::size_t waiters() const;
    // Blocks (in real time, up to `limit`) until at least `n` waiters wait.
    bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide clock (a SystemClock unless a test installed another).
Clock& clock();
// Installs `clock` (nullptr restores the system clock); returns the previous
// one. The caller keeps the installed clock alive while it is in use.
Clock* set_clock(Clock* clock);

// Ends the thread that runs the system clock's callbacks (at exit): callbacks
// not yet due never run. Waits up to `limit` for a callback that is running.
void stop_timer_thread(std::chrono::milliseconds limit);

inline MonoTime mono_now() { return clock().mono(); }
inline WallTime wall_now() { return clock().wall(); }

// Installs a ManualClock for the scope of a test and restores the previous
// clock afterwards.
class ScopedManualClock {
public:
    explicit ScopedManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'800'000'000)));
    ~ScopedManualClock();
    ScopedManualClock(const ScopedManualClock&) = delete;
    ScopedManualClock& operator=(const ScopedManualClock&) = delete;
    ManualClock* operator->() { return &clock_; }
    ManualClock& get() { return clock_; }

private:
    ManualClock clock_;
    Clock* previous_;
};

}  // namespace base
