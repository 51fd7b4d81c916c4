#pragma once
// Named threads and threads with a chosen stack size.
//
//   auto t = base::spawn_thread({.name = "tav-idle-runtime"}, [] { ... });
//   if (!t) return base::fail(t.error());
//   t->join();

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Linux keeps 15 bytes of a thread name (plus the terminator).
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread; longer names are cut to 15 bytes (never inside a
// UTF-8 sequence).
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system keeps it.
std::string current_thread_name();

struct ThreadOptions {
    std::string name;             // empty: no name
    std::size_t stack_size = 0;   // bytes; 0: the system default
};

class Thread {
public:
    Thread();
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    // A joinable thread that was neither joined nor detached is detached.
    ~Thread();
    bool joinable() const;
    void join();
    void detach();

private:
    friend Result<Thread> spawn_thread(ThreadOptions, std::function<void()>);
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Starts `body` on a new thread; fails with os_error_text when the system
// refuses to create it. The body runs under the thread's name, and the thread
// carries it by the time this returns.
Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body);

}  // namespace base
