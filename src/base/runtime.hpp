#pragma once
// The asynchronous runtime and the elastic blocking pool.
//
// The runtime is one io_context on a few threads, for detached tasks, polling
// loops and timers: work there must not block. Long or blocking work (agent
// workers, file work, downloads) goes to the blocking pool, which starts a
// new thread whenever no idle worker is free, so one task blocked for long
// never makes other submissions wait, up to a ceiling derived from the
// machine; beyond it tasks wait in a queue with their own deadline.
//
//   base::spawn([] { ... });                            // on the runtime
//   base::spawn_blocking([] { ... });                   // on the blocking pool
//   auto rx = base::spawn_blocking_result([] { return compute(); });
//   auto v = rx.recv_for(30s);
//   auto timer = base::call_after(2s, [] { tick(); });  // reads base::clock()
//   timer->cancel();

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"

namespace boost::asio {
class io_context;
}

namespace base {

// The process runtime, started on first use with kRuntimeThreads threads
// named "tav-runtime".
inline constexpr std::size_t kRuntimeThreads = 4;
boost::asio::io_context& io_context();

// Runs `task` on the runtime, detached.
void spawn(std::function<void()> task);

// Runs `fn` once the deadline on base::clock() passes, on the runtime.
// With a ManualClock this happens when an advance passes the deadline.
std::shared_ptr<Clock::Timer> call_at(MonoTime deadline, std::function<void()> fn);
std::shared_ptr<Clock::Timer> call_after(Duration delay, std::function<void()> fn);

// How one task waits for a worker of the blocking pool.
struct TaskOptions {
    // Tasks of one lane (for example one command's name) share at most a
    // quarter of the workers, and all laned tasks together three quarters, so
    // that no kind of task can take every worker; tasks without a lane (work
    // that others wait for) may use any worker.
    std::string lane;
    // A task still queued when this passes on base::clock() is dropped: it
    // never runs and is destroyed (a result channel it held disconnects).
    std::optional<MonoTime> deadline;
};

// A submitted task, for cancelling it before it starts.
class TaskHandle {
public:
    TaskHandle() = default;
    // Drops the task if it has not started; true when it was dropped by this call.
    bool cancel();

private:
    friend class BlockingPool;
    struct Item;
    std::shared_ptr<Item> item_;
    std::weak_ptr<void> pool_;
};

// A pool of worker threads for blocking work with a fixed ceiling: a task
// that finds no idle worker starts a new one while fewer than the ceiling
// run, and otherwise waits in the queue (in lane order, round robin between
// lanes) until a worker is free, its deadline passes or it is cancelled.
class BlockingPool {
public:
    // `max_threads` 0: default_max_threads().
    explicit BlockingPool(std::string thread_name = "tav-blocking",
                          std::chrono::milliseconds idle_exit = std::chrono::seconds(10), std::size_t max_threads = 0);
    // Drops the queued tasks, waits for the running ones, then for the workers to end.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    TaskHandle submit(std::function<void()> task, TaskOptions options = {});

    // Stops taking tasks, drops the queued ones and waits up to `limit` for
    // the workers to end; true when they all ended.
    bool shutdown(std::chrono::milliseconds limit);

    std::size_t threads() const;      // workers alive
    std::size_t idle() const;         // workers waiting for a task
    std::size_t queued() const;       // tasks waiting for a worker
    std::size_t peak_threads() const; // the most workers alive at once
    std::size_t max_threads() const;  // the ceiling

    // The ceiling derived from the machine: 32 per processor, between 64 and
    // 512, and never more than a sixteenth of the threads and processes the
    // system allows.
    static std::size_t default_max_threads();

    struct State;

private:
    static void worker_loop(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The process blocking pool (workers named "tav-blocking", idle for 10 s exit).
BlockingPool& blocking_pool();

inline void spawn_blocking(std::function<void()> task) { blocking_pool().submit(std::move(task)); }
inline TaskHandle spawn_blocking(std::function<void()> task, TaskOptions options) {
    return blocking_pool().submit(std::move(task), std::move(options));
}

// Threads that live as long as the application (watchers that wake now and
// then): they wait only through app_wait, which returns false once the
// application stops, and then return; shutdown_runtime() wakes and joins them.
//
//   base::spawn_app_thread({.name = "tav-idle-runtime"}, [] {
//       while (base::app_wait(std::chrono::seconds(30))) check();
//   });
//
// Fails with os_error_text when the system refuses the thread, and with
// kAppStopping once the application stops.
inline constexpr const char* kAppStopping = "application is stopping";
Status spawn_app_thread(ThreadOptions options, std::function<void()> body);
// Waits `d` on base::clock(); true when the time passed, false as soon as the
// application stops (also when it already had).
bool app_wait(Duration d);

// Ends the runtime and the blocking pool at exit: queued work is dropped, the
// application's threads are woken and joined, the runtime's threads are joined
// and the pool's workers get up to `limit` to end.
void shutdown_runtime(std::chrono::milliseconds limit);

// Runs `fn` on the blocking pool; its result arrives on the receiver. An
// exception escaping `fn`, or a task dropped before it started, drops the
// sender (the receiver sees disconnected).
template <class F, class R = std::invoke_result_t<F>>
OneShotReceiver<R> spawn_blocking_result(F fn, TaskOptions options = {}) {
    auto [tx, rx] = oneshot<R>();
    auto shared_tx = std::make_shared<OneShotSender<R>>(std::move(tx));
    spawn_blocking([shared_tx, fn = std::move(fn)]() mutable {
        try {
            shared_tx->send(fn());
        } catch (...) {
            *shared_tx = OneShotSender<R>(nullptr);
        }
    }, std::move(options));
    return std::move(rx);
}

}  // namespace base
