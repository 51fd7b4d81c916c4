#pragma once
// Busy marks of the local runtime: while any mark is held the idle tracker
// leaves the local servers running; dropping a mark stamps the time of last use.

#include <chrono>
#include <cstdint>

namespace native_warm_idle {

class BusyGuard {
public:
    BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard();
};

BusyGuard busy();
std::uint32_t busy_count();
std::chrono::steady_clock::time_point last_use();

}  // namespace native_warm_idle
