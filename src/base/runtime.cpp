#include "base/runtime.hpp"

#include <cstdio>
#include <deque>
#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/thread.hpp"

namespace base {
namespace {

void report_escaped(const char* where) {
    // An exception here is a bug; say so once and keep the thread serving.
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[tavlinor][%s] task failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "[tavlinor][%s] task failed\n", where);
    }
}

struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};

    Runtime() {
        for (std::size_t i = 0; i < kRuntimeThreads; ++i) {
            auto t = spawn_thread({.name = "tav-runtime"}, [this] {
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (...) {
                        report_escaped("runtime");
                    }
                }
            });
            if (t) t->detach();
        }
    }
};

Runtime& runtime() {
    // Never destroyed: its threads serve until the process exits.
    static Runtime* rt = new Runtime();
    return *rt;
}

}  // namespace

boost::asio::io_context& io_context() { return runtime().io; }

void spawn(std::function<void()> task) { boost::asio::post(runtime().io, std::move(task)); }

std::shared_ptr<Clock::Timer> call_at(MonoTime deadline, std::function<void()> fn) {
    return clock().call_at(deadline, [fn = std::move(fn)]() mutable { spawn(std::move(fn)); });
}

std::shared_ptr<Clock::Timer> call_after(Duration delay, std::function<void()> fn) {
    return call_at(clock().mono() + delay, std::move(fn));
}

struct BlockingPool::State {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable all_gone;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    std::string name;
    std::chrono::milliseconds idle_exit;
};

void BlockingPool::worker_loop(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (!s->queue.empty()) {
            auto task = std::move(s->queue.front());
            s->queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                report_escaped("blocking");
            }
            task = nullptr;
            lock.lock();
            continue;
        }
        if (s->stopping) break;
        ++s->idle;
        bool woke = s->work.wait_for(lock, s->idle_exit, [&] { return !s->queue.empty() || s->stopping; });
        --s->idle;
        if (!woke) break;  // idle too long
    }
    if (--s->threads == 0) s->all_gone.notify_all();
}

BlockingPool::BlockingPool(std::string thread_name, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(thread_name);
    state_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
    state_->all_gone.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::submit(std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (state_->queue.size() <= state_->idle) {
        state_->work.notify_one();
        return;
    }
    // No idle worker for this task: start one, so that it never waits behind
    // a task that blocks for long.
    ++state_->threads;
    auto thread = spawn_thread({.name = state_->name}, [s = state_] { worker_loop(s); });
    if (thread) {
        thread->detach();
        return;
    }
    --state_->threads;
    std::fprintf(stderr, "[tavlinor][blocking] cannot start a worker: %s\n", thread.error().c_str());
    if (state_->threads == 0) {
        // Nobody else will take it: run it here rather than lose it.
        auto own = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        own();
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t BlockingPool::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

BlockingPool& blocking_pool() {
    static BlockingPool* pool = new BlockingPool("tav-blocking", std::chrono::seconds(10));
    return *pool;
}

}  // namespace base
