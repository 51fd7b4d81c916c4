#include "local_runtime/native_warm_idle.hpp"

#include <atomic>

#include "base/clock.hpp"

namespace native_warm_idle {

namespace {
std::atomic<std::uint32_t> g_busy{0};
std::atomic<std::chrono::steady_clock::rep> g_last_use{0};
}  // namespace

BusyGuard::BusyGuard() { g_busy.fetch_add(1); }

BusyGuard::~BusyGuard() {
    std::uint32_t n = g_busy.load();
    while (n > 0 && !g_busy.compare_exchange_weak(n, n - 1)) {
    }
    g_last_use.store(base::mono_now().time_since_epoch().count());
}

BusyGuard busy() { return BusyGuard(); }

std::uint32_t busy_count() { return g_busy.load(); }

std::chrono::steady_clock::time_point last_use() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_last_use.load()));
}

}  // namespace native_warm_idle
