#pragma once
// The quit controller: the phase and generation of the current quit attempt
// under a lock that a failing holder breaks for good, and beside it the atomic
// "quitting" flag that every admission check reads without the lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "base/poisonable.hpp"
#include "base/result.hpp"

namespace native_shutdown_state {

inline constexpr std::string_view kUnavailable = "Quit controller unavailable";
inline constexpr std::string_view kExhausted = "Quit generation exhausted";
inline constexpr std::string_view kCommitting = "Exit is already committing";

enum class Phase : std::uint8_t { idle = 0, waiting = 1, blocked = 2, ready = 3 };
std::string_view phase_name(Phase phase);

struct Begin {
    enum Kind : std::uint8_t { exit_now, already_pending, started } kind;
    std::uint64_t generation = 0;  // set when started
};

enum class Pass : std::uint8_t { settled, not_settled, stale };
enum class Waited : std::uint8_t { settled, timed_out, stale };

// One cancel pass over every quit hook; true when everything has settled.
using Sweep = std::function<bool()>;

// Time as the waiter sees it; tests pass a clock whose sleep advances it.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
};

class Controller {
public:
    constexpr Controller() = default;
    // For tests: a controller whose generation starts elsewhere than zero.
    explicit Controller(std::uint64_t generation) : inner_(std::in_place, Inner{generation, Phase::idle}) {}
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    Result<Begin> begin();
    Pass poll(std::uint64_t generation, const Sweep& sweep);
    Waited wait(std::uint64_t generation, std::chrono::nanoseconds limit, Pass first, const Sweep& sweep,
                const WaitClock& clock);
    bool complete(std::uint64_t generation, bool settled);
    Status resume();
    Result<Phase> phase();

    bool quitting() const { return quitting_.load(); }

    // For tests: break the lock as a failing holder would; or return a
    // (not broken) controller to its first state.
    void poison_for_test();
    void reset_for_test();

private:
    struct Inner {
        std::uint64_t generation = 0;
        Phase phase = Phase::idle;
    };
    base::Poisonable<Inner> inner_;
    std::atomic<bool> quitting_{false};
};

}  // namespace native_shutdown_state
