#include "approvals/approval_clock.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <random>

namespace approval_clock {

namespace {
std::atomic<std::chrono::steady_clock::time_point (*)()> g_now{nullptr};
}

std::chrono::steady_clock::time_point now() {
    auto fn = g_now.load(std::memory_order_relaxed);
    return fn ? fn() : std::chrono::steady_clock::now();
}

void set_now_for_test(std::chrono::steady_clock::time_point (*fn)()) { g_now.store(fn); }

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace approval_clock
