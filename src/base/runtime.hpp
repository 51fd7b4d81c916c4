#pragma once
// The asynchronous runtime and the elastic blocking pool.
//
// The runtime is one io_context on a few threads, for detached tasks, polling
// loops and timers: work there must not block. Long or blocking work (agent
// workers, file work, downloads) goes to the blocking pool, which starts a
// new thread whenever no idle worker is free, so one task blocked for long
// never makes other submissions wait.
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
#include <string>
#include <type_traits>

#include "base/channel.hpp"
#include "base/clock.hpp"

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

class BlockingPool {
public:
    explicit BlockingPool(std::string thread_name = "tav-blocking",
                          std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
    // Waits for the queued and running tasks, then joins the workers.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on an idle worker, or on a new one when none is idle.
    void submit(std::function<void()> task);

    std::size_t threads() const;  // workers alive
    std::size_t idle() const;     // workers waiting for a task

private:
    struct State;
    static void worker_loop(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The process blocking pool (workers named "tav-blocking", idle for 10 s exit).
BlockingPool& blocking_pool();

inline void spawn_blocking(std::function<void()> task) { blocking_pool().submit(std::move(task)); }

// Runs `fn` on the blocking pool; its result arrives on the receiver. An
// exception escaping `fn` drops the sender (the receiver sees disconnected).
template <class F, class R = std::invoke_result_t<F>>
OneShotReceiver<R> spawn_blocking_result(F fn) {
    auto [tx, rx] = oneshot<R>();
    auto shared_tx = std::make_shared<OneShotSender<R>>(std::move(tx));
    spawn_blocking([shared_tx, fn = std::move(fn)]() mutable {
        try {
            shared_tx->send(fn());
        } catch (...) {
            *shared_tx = OneShotSender<R>(nullptr);
        }
    });
    return std::move(rx);
}

}  // namespace base
