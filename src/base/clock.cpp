#include "base/clock.hpp"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/thread.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

struct TimerEntry final : Clock::Timer {
    explicit TimerEntry(std::function<void()> f) : fn(std::move(f)) {}
    void cancel() override { cancelled.store(true); }
    std::function<void()> fn;
    std::atomic<bool> cancelled{false};
};

// One thread that runs the real clock's callbacks in deadline order.
class TimerQueue {
public:
    std::shared_ptr<Clock::Timer> add(MonoTime deadline, std::function<void()> fn) {
        auto entry = std::make_shared<TimerEntry>(std::move(fn));
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return entry;  // at exit: never runs
            if (!started_) {
                started_ = true;
                auto thread = spawn_thread({.name = "tav-timer"}, [this] { run(); });
                if (thread) thread_ = std::move(*thread);
            }
            entries_.emplace(deadline, entry);
        }
        cv_.notify_one();
        return entry;
    }

    void stop(std::chrono::milliseconds limit) {
        std::multimap<MonoTime, std::shared_ptr<TimerEntry>> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(entries_);
        }
        cv_.notify_all();
        std::unique_lock lock(mutex_);
        if (!thread_.joinable()) return;
        bool ended = done_cv_.wait_for(lock, limit, [&] { return done_; });
        lock.unlock();
        if (ended)
            thread_.join();
        else
            thread_.detach();  // a callback still running: the process ends around it
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_) {
                done_ = true;
                done_cv_.notify_all();
                return;
            }
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = entries_.begin();
            // A copy: stop() may free the entry while this thread waits.
            const MonoTime due = first->first;
            if (due > std::chrono::steady_clock::now()) {
                cv_.wait_until(lock, due);
                continue;
            }
            auto entry = first->second;
            entries_.erase(first);
            lock.unlock();
            if (!entry->cancelled.load()) entry->fn();
            entry->fn = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<MonoTime, std::shared_ptr<TimerEntry>> entries_;
    bool started_ = false;
    bool stopped_ = false;
    bool done_ = false;
    std::condition_variable done_cv_;
    Thread thread_;
};

TimerQueue& timer_queue() {
    // Never destroyed: its thread may still be waiting at exit.
    static auto* queue = new TimerQueue();
    return *queue;
}

SystemClock& system_clock_instance() {
    static SystemClock* clock = new SystemClock();
    return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

void stop_timer_thread(std::chrono::milliseconds limit) { timer_queue().stop(limit); }

void Clock::sleep_until(MonoTime deadline) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    wait_until(cv, lock, deadline, [] { return false; });
}

MonoTime SystemClock::mono() const { return std::chrono::steady_clock::now(); }

WallTime SystemClock::wall() const { return std::chrono::system_clock::now(); }

bool SystemClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                             const std::function<bool()>& pred) {
    return cv.wait_until(lock, deadline, pred);
}

std::shared_ptr<Clock::Timer> SystemClock::call_at(MonoTime deadline, std::function<void()> fn) {
    return timer_queue().add(deadline, std::move(fn));
}

struct ManualClock::State {
    mutable std::mutex mutex;
    mutable std::condition_variable waiters_changed;
    MonoTime mono;
    WallTime wall;
    std::multiset<std::condition_variable*> waiting;
    std::multimap<MonoTime, std::shared_ptr<TimerEntry>> timers;
};

ManualClock::ManualClock(WallTime wall_start) : state_(std::make_shared<State>()) {
    // Starts well away from zero so that "deadline minus something" stays valid.
    state_->mono = MonoTime(std::chrono::hours(24 * 365));
    state_->wall = wall_start;
}

ManualClock::~ManualClock() = default;

MonoTime ManualClock::mono() const {
    std::lock_guard lock(state_->mutex);
    return state_->mono;
}

WallTime ManualClock::wall() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                             const std::function<bool()>& pred) {
    {
        std::lock_guard g(state_->mutex);
        state_->waiting.insert(&cv);
    }
    state_->waiters_changed.notify_all();
    bool result;
    for (;;) {
        if (pred()) {
            result = true;
            break;
        }
        if (mono() >= deadline) {
            result = false;
            break;
        }
        // advance() notifies cv; the short real-time bound covers an advance
        // that lands between the check above and the wait.
        cv.wait_for(lock, 5ms);
    }
    {
        std::lock_guard g(state_->mutex);
        state_->waiting.erase(state_->waiting.find(&cv));
    }
    state_->waiters_changed.notify_all();
    return result;
}

std::shared_ptr<Clock::Timer> ManualClock::call_at(MonoTime deadline, std::function<void()> fn) {
    auto entry = std::make_shared<TimerEntry>(std::move(fn));
    std::lock_guard lock(state_->mutex);
    state_->timers.emplace(deadline, entry);
    return entry;
}

void ManualClock::advance(Duration d) {
    MonoTime target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->mono + d;
    }
    // Callbacks run in deadline order, each seeing the time of its deadline;
    // a callback may schedule another one that is also due.
    for (;;) {
        std::shared_ptr<TimerEntry> due;
        {
            std::lock_guard lock(state_->mutex);
            auto first = state_->timers.begin();
            if (first == state_->timers.end() || first->first > target) {
                state_->wall += std::chrono::duration_cast<WallTime::duration>(target - state_->mono);
                state_->mono = target;
                break;
            }
            if (first->first > state_->mono) {
                state_->wall += std::chrono::duration_cast<WallTime::duration>(first->first - state_->mono);
                state_->mono = first->first;
            }
            due = first->second;
            state_->timers.erase(first);
        }
        if (!due->cancelled.load()) due->fn();
        due->fn = nullptr;
    }
    std::lock_guard lock(state_->mutex);
    for (auto* cv : state_->waiting) cv->notify_all();
}

void ManualClock::set_wall(WallTime wall) {
    std::lock_guard lock(state_->mutex);
    state_->wall = wall;
}

std::size_t ManualClock::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

bool ManualClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->waiters_changed.wait_for(lock, limit, [&] { return state_->waiting.size() >= n; });
}

Clock& clock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : system_clock_instance();
}

Clock* set_clock(Clock* c) { return g_clock.exchange(c, std::memory_order_acq_rel); }

ScopedManualClock::ScopedManualClock(WallTime wall_start) : clock_(wall_start), previous_(set_clock(&clock_)) {}

ScopedManualClock::~ScopedManualClock() { set_clock(previous_); }

}  // namespace base
