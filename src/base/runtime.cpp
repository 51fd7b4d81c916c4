#include "base/runtime.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <vector>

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
    std::mutex mutex;
    std::vector<Thread> threads;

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
            if (t) threads.push_back(std::move(*t));
        }
    }

    // Ends the runtime's threads once the work on them returns; later work is never run.
    void stop() {
        std::vector<Thread> ending;
        {
            std::lock_guard lock(mutex);
            ending = std::move(threads);
        }
        if (ending.empty()) return;
        guard.reset();
        io.stop();
        for (auto& t : ending) t.join();
    }
};

Runtime& runtime() {
    // Never destroyed: shutdown_runtime() ends its threads at exit.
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

// --- the blocking pool -------------------------------------------------------------

struct TaskHandle::Item {
    std::function<void()> task;
    std::string lane;
    std::optional<MonoTime> deadline;
    std::shared_ptr<Clock::Timer> timer;
    bool started = false;
    bool dropped = false;
};

struct BlockingPool::State {
    struct Lane {
        std::deque<std::shared_ptr<TaskHandle::Item>> items;
        std::size_t running = 0;
        bool in_ready = false;
    };

    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable all_gone;
    std::map<std::string, Lane, std::less<>> lanes;
    std::deque<std::string> ready;  // lanes with queued tasks and room to run one
    std::size_t queued = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t peak = 0;
    std::size_t laned_running = 0;
    std::size_t max_threads = 0;
    std::size_t lane_share = 0;
    std::size_t laned_share = 0;
    bool stopping = false;
    std::string name;
    std::chrono::milliseconds idle_exit{0};

    bool room(const std::string& lane_name, const Lane& lane) const {
        if (lane_name.empty()) return true;
        return lane.running < lane_share && laned_running < laned_share;
    }

    void make_ready(const std::string& lane_name, Lane& lane) {
        if (lane.in_ready || lane.items.empty() || !room(lane_name, lane)) return;
        lane.in_ready = true;
        ready.push_back(lane_name);
    }

    // The next task to run, marked started; null when none can run now.
    std::shared_ptr<TaskHandle::Item> pick(MonoTime now) {
        while (!ready.empty()) {
            std::string lane_name = std::move(ready.front());
            ready.pop_front();
            auto it = lanes.find(lane_name);
            if (it == lanes.end()) continue;
            Lane& lane = it->second;
            lane.in_ready = false;
            while (!lane.items.empty() && room(lane_name, lane)) {
                auto item = std::move(lane.items.front());
                lane.items.pop_front();
                if (item->dropped) continue;
                --queued;
                if (item->deadline && now >= *item->deadline) {
                    item->dropped = true;
                    expired.push_back(std::move(item->task));
                    continue;
                }
                item->started = true;
                ++lane.running;
                if (!lane_name.empty()) ++laned_running;
                make_ready(lane_name, lane);  // round robin: back of the line
                return item;
            }
            if (lane.items.empty() && lane.running == 0) lanes.erase(it);
        }
        return nullptr;
    }

    void finished(const std::string& lane_name) {
        auto it = lanes.find(lane_name);
        if (it == lanes.end()) return;
        bool laned_was_full = !lane_name.empty() && laned_running-- == laned_share;
        --it->second.running;
        if (laned_was_full) {
            for (auto& [n, l] : lanes) make_ready(n, l);
        } else {
            make_ready(lane_name, it->second);
        }
        if (it->second.items.empty() && it->second.running == 0) lanes.erase(it);
    }

    // Tasks dropped while the lock was held; destroyed after it is released.
    std::vector<std::function<void()>> expired;
};

namespace {

std::size_t read_proc_number(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) != 1) v = 0;
    std::fclose(f);
    return static_cast<std::size_t>(v);
}

void destroy_outside_lock(std::vector<std::function<void()>>& tasks) {
    for (auto& t : tasks) {
        try {
            t = nullptr;
        } catch (...) {
            report_escaped("blocking");
        }
    }
    tasks.clear();
}

}  // namespace

std::size_t BlockingPool::default_max_threads() {
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    std::size_t ceiling = std::clamp<std::size_t>(cpus * 32, 64, 512);
    auto at_most_a_sixteenth = [&](std::size_t system_limit) {
        if (system_limit > 0) ceiling = std::min(ceiling, std::max<std::size_t>(16, system_limit / 16));
    };
    at_most_a_sixteenth(read_proc_number("/proc/sys/kernel/threads-max"));
    at_most_a_sixteenth(read_proc_number("/proc/sys/kernel/pid_max"));
    rlimit nproc{};
    if (::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY)
        at_most_a_sixteenth(static_cast<std::size_t>(nproc.rlim_cur));
    return ceiling;
}

void BlockingPool::worker_loop(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (auto item = s->pick(clock().mono())) {
            auto task = std::move(item->task);
            auto timer = std::move(item->timer);
            auto dropped = std::move(s->expired);
            lock.unlock();
            if (timer) timer->cancel();
            destroy_outside_lock(dropped);
            try {
                task();
            } catch (...) {
                report_escaped("blocking");
            }
            try {
                task = nullptr;
            } catch (...) {
                report_escaped("blocking");
            }
            lock.lock();
            s->finished(item->lane);
            continue;
        }
        if (!s->expired.empty()) {
            auto dropped = std::move(s->expired);
            lock.unlock();
            destroy_outside_lock(dropped);
            lock.lock();
            continue;
        }
        if (s->stopping) break;
        ++s->idle;
        bool woke = s->work.wait_for(lock, s->idle_exit, [&] { return !s->ready.empty() || s->stopping; });
        --s->idle;
        if (!woke) break;  // idle too long
    }
    if (--s->threads == 0) s->all_gone.notify_all();
}

BlockingPool::BlockingPool(std::string thread_name, std::chrono::milliseconds idle_exit, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(thread_name);
    state_->idle_exit = idle_exit;
    state_->max_threads = max_threads ? max_threads : default_max_threads();
    state_->lane_share = std::max<std::size_t>(1, state_->max_threads / 4);
    state_->laned_share = std::max<std::size_t>(1, state_->max_threads * 3 / 4);
}

BlockingPool::~BlockingPool() {
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
    }
    state_->work.notify_all();
    std::unique_lock lock(state_->mutex);
    state_->all_gone.wait(lock, [&] { return state_->threads == 0; });
}

bool BlockingPool::shutdown(std::chrono::milliseconds limit) {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (auto& [name, lane] : state_->lanes) {
            for (auto& item : lane.items) {
                if (item->dropped) continue;
                item->dropped = true;
                if (item->timer) item->timer->cancel();
                dropped.push_back(std::move(item->task));
            }
            lane.items.clear();
        }
        state_->ready.clear();
        state_->queued = 0;
    }
    state_->work.notify_all();
    destroy_outside_lock(dropped);
    std::unique_lock lock(state_->mutex);
    return state_->all_gone.wait_for(lock, limit, [&] { return state_->threads == 0; });
}

TaskHandle BlockingPool::submit(std::function<void()> task, TaskOptions options) {
    auto item = std::make_shared<TaskHandle::Item>();
    item->task = std::move(task);
    item->lane = std::move(options.lane);
    item->deadline = options.deadline;
    TaskHandle handle;
    handle.item_ = item;
    handle.pool_ = state_;

    std::function<void()> refused;
    bool start_worker = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping || (item->deadline && clock().mono() >= *item->deadline)) {
            item->dropped = true;
            refused = std::move(item->task);
        } else {
            auto& lane = state_->lanes[item->lane];
            lane.items.push_back(item);
            ++state_->queued;
            state_->make_ready(item->lane, lane);
            if (state_->ready.empty()) {
                // Its lane has no room: it waits for a worker of its lane to finish.
            } else if (state_->idle >= state_->queued || state_->threads >= state_->max_threads) {
                state_->work.notify_one();  // an idle worker takes it, or it waits for one at the ceiling
            } else {
                ++state_->threads;
                state_->peak = std::max(state_->peak, state_->threads);
                start_worker = true;
            }
        }
    }
    if (refused) {
        refused = nullptr;
        return handle;
    }
    if (item->deadline) {
        // A task that waits past its deadline is dropped then, not when a worker frees.
        std::weak_ptr<State> weak = state_;
        std::weak_ptr<TaskHandle::Item> weak_item = item;
        auto timer = clock().call_at(*item->deadline, [weak, weak_item] {
            TaskHandle h;
            h.item_ = weak_item.lock();
            h.pool_ = weak.lock();
            if (h.item_) h.cancel();
        });
        std::lock_guard lock(state_->mutex);
        if (item->started || item->dropped)
            timer->cancel();
        else
            item->timer = std::move(timer);
    }
    if (!start_worker) return handle;
    auto thread = spawn_thread({.name = state_->name}, [s = state_] { worker_loop(s); });
    if (thread) {
        thread->detach();
        return handle;
    }
    std::fprintf(stderr, "[tavlinor][blocking] cannot start a worker: %s\n", thread.error().c_str());
    std::unique_lock lock(state_->mutex);
    if (--state_->threads > 0) return handle;  // a running worker takes it later
    // Nobody else will take it: run it here rather than lose it.
    auto picked = state_->pick(clock().mono());
    auto dropped = std::move(state_->expired);
    std::function<void()> own;
    std::shared_ptr<Clock::Timer> own_timer;
    if (picked) {
        own = std::move(picked->task);
        own_timer = std::move(picked->timer);
    }
    lock.unlock();
    destroy_outside_lock(dropped);
    if (!picked) return handle;
    if (own_timer) own_timer->cancel();
    try {
        own();
    } catch (...) {
        report_escaped("blocking");
    }
    own = nullptr;
    lock.lock();
    state_->finished(picked->lane);
    return handle;
}

bool TaskHandle::cancel() {
    auto pool = std::static_pointer_cast<BlockingPool::State>(pool_.lock());
    if (!item_ || !pool) return false;
    std::function<void()> dropped;
    std::shared_ptr<Clock::Timer> timer;
    {
        std::lock_guard lock(pool->mutex);
        if (item_->started || item_->dropped) return false;
        item_->dropped = true;
        --pool->queued;
        dropped = std::move(item_->task);
        timer = std::move(item_->timer);
    }
    if (timer) timer->cancel();
    dropped = nullptr;
    return true;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t BlockingPool::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

std::size_t BlockingPool::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued;
}

std::size_t BlockingPool::peak_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->peak;
}

std::size_t BlockingPool::max_threads() const { return state_->max_threads; }

BlockingPool& blocking_pool() {
    // Never destroyed: shutdown_runtime() ends its workers at exit.
    static BlockingPool* pool = new BlockingPool("tav-blocking", std::chrono::seconds(10));
    return *pool;
}

// --- threads that live as long as the application ------------------------------------

namespace {

struct AppThreads {
    struct Entry {
        Thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex;
    std::condition_variable wake;    // app_wait's sleepers
    std::condition_variable ended;   // an app thread returned
    bool stopping = false;
    std::vector<Entry> entries;

    // Joins the threads whose body returned (their join does not wait), so
    // watchers that start and end many times do not pile up.
    void reap_locked() {
        std::erase_if(entries, [](Entry& e) {
            if (!e.done->load()) return false;
            e.thread.join();
            return true;
        });
    }

    // Wakes every sleeper, then waits up to `until` for the threads to return;
    // those that did are joined, the rest are left to the process's end.
    void stop(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex);
        stopping = true;
        wake.notify_all();
        ended.wait_until(lock, until, [&] {
            return std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.done->load(); });
        });
        for (auto& e : entries) {
            if (e.done->load())
                e.thread.join();
            else
                std::fprintf(stderr, "[tavlinor][threads] an application thread is still busy at exit\n");
        }
        entries.clear();
    }
};

AppThreads& app_threads() {
    // Never destroyed: a watcher may still be waking up while statics go.
    static AppThreads* threads = new AppThreads();
    return *threads;
}

}  // namespace

Status spawn_app_thread(ThreadOptions options, std::function<void()> body) {
    auto& app = app_threads();
    std::lock_guard lock(app.mutex);
    if (app.stopping) return fail(std::string(kAppStopping));
    app.reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = TRY(spawn_thread(std::move(options), [body = std::move(body), done] {
        try {
            body();
        } catch (...) {
            report_escaped("threads");
        }
        auto& app = app_threads();
        std::lock_guard lock(app.mutex);
        done->store(true);
        app.ended.notify_all();
    }));
    app.entries.push_back({std::move(t), std::move(done)});
    return {};
}

bool app_wait(Duration d) {
    auto& app = app_threads();
    std::unique_lock lock(app.mutex);
    return !clock().wait_for(app.wake, lock, d, [&] { return app.stopping; });
}

void shutdown_runtime(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    app_threads().stop(until);
    if (!blocking_pool().shutdown(limit))
        std::fprintf(stderr, "[tavlinor][blocking] %zu workers still busy at exit\n", blocking_pool().threads());
    runtime().stop();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    stop_timer_thread(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace base
