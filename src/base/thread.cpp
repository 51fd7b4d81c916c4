#include "base/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

// Never leave half a UTF-8 sequence at the end.
std::string kept_name(std::string_view name) { return std::string(utf8::cut(name, kThreadNameMax)); }

void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) set_current_thread_name(start->name);
    start->body();  // an escaping exception terminates, as with std::thread
    return nullptr;
}

}  // namespace

struct Thread::Handle {
    pthread_t id;
    bool joinable = true;
};

void set_current_thread_name(std::string_view name) { pthread_setname_np(pthread_self(), kept_name(name).c_str()); }

std::string current_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) detach();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable()) detach();
}

bool Thread::joinable() const { return handle_ && handle_->joinable; }

void Thread::join() {
    if (!joinable()) return;
    pthread_join(handle_->id, nullptr);
    handle_->joinable = false;
}

void Thread::detach() {
    if (!joinable()) return;
    pthread_detach(handle_->id);
    handle_->joinable = false;
}

Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (options.stack_size) {
        if (int err = pthread_attr_setstacksize(&attr, options.stack_size)) {
            pthread_attr_destroy(&attr);
            return fail(os_error_text(err));
        }
    }
    const std::string name = kept_name(options.name);
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    Thread thread;
    thread.handle_ = std::make_unique<Thread::Handle>();
    int err = pthread_create(&thread.handle_->id, &attr, trampoline, start.get());
    pthread_attr_destroy(&attr);
    if (err) return fail(os_error_text(err));
    start.release();
    // Named on both sides: the body runs under its name, and the thread
    // carries it once this returns, whichever of the two comes first (before
    // both, it shows the name it inherited). A thread that already ended has
    // no name to set, which is no failure.
    if (!name.empty()) pthread_setname_np(thread.handle_->id, name.c_str());
    return thread;
}

}  // namespace base
