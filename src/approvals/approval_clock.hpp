#pragma once
// The clock and nonce source of the approval slots, in one place so that tests
// can drive expiry without sleeping.

#include <chrono>
#include <string>

namespace approval_clock {

std::chrono::steady_clock::time_point now();
std::string new_uuid_v4();

// Tests drive expiry through this; nullptr restores the system clock.
void set_now_for_test(std::chrono::steady_clock::time_point (*fn)());

}  // namespace approval_clock
