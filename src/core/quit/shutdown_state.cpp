#include "core/quit/shutdown_state.hpp"

#include <stdexcept>
#include <string>

namespace native_shutdown_state {

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(10);
constexpr auto kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

// A pass under the controller's lock. A hook that throws must not break the
// controller, so the pass itself is never allowed to unwind here.
bool run_sweep(const Sweep& sweep) {
    try {
        return sweep();
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::waiting: return "waiting";
        case Phase::blocked: return "blocked";
        case Phase::ready: return "ready";
    }
    return "blocked";
}

Result<Begin> Controller::begin() {
    // Raised before the lock so that admissions stop even when the controller
    // is unavailable, and again after it.
    quitting_.exchange(true);
    auto guard = inner_.lock();
    quitting_.exchange(true);
    if (!guard) return base::fail(std::string(kUnavailable));
    auto& in = **guard;
    if (in.phase == Phase::waiting) return Begin{Begin::already_pending};
    if (in.phase == Phase::ready) return Begin{Begin::exit_now};
    if (in.generation == kMaxGeneration) return base::fail(std::string(kExhausted));
    ++in.generation;
    in.phase = Phase::waiting;
    return Begin{Begin::started, in.generation};
}

Pass Controller::poll(std::uint64_t generation, const Sweep& sweep) {
    auto guard = inner_.lock();
    if (!guard) return Pass::stale;
    auto& in = **guard;
    if (in.generation != generation || in.phase != Phase::waiting) return Pass::stale;
    return run_sweep(sweep) ? Pass::settled : Pass::not_settled;
}

Waited Controller::wait(std::uint64_t generation, std::chrono::nanoseconds limit, Pass first,
                        const Sweep& sweep, const WaitClock& clock) {
    const auto deadline = clock.now() + limit;
    bool use_first = first != Pass::stale;
    for (;;) {
        bool settled;
        {
            auto guard = inner_.lock();
            if (!guard) return Waited::stale;
            auto& in = **guard;
            if (in.generation != generation || in.phase != Phase::waiting) return Waited::stale;
            if (use_first) {
                settled = first == Pass::settled;
                use_first = false;
            } else {
                settled = run_sweep(sweep);
            }
        }
        if (settled) return Waited::settled;
        if (clock.now() > deadline) return Waited::timed_out;
        clock.sleep(kPassInterval);
    }
}

bool Controller::complete(std::uint64_t generation, bool settled) {
    auto guard = inner_.lock();
    if (!guard) return false;
    auto& in = **guard;
    if (in.generation != generation || in.phase != Phase::waiting) return false;
    in.phase = settled ? Phase::ready : Phase::blocked;
    return true;
}

Status Controller::resume() {
    auto guard = TRY(inner_.lock_or(kUnavailable));
    auto& in = *guard;
    if (in.phase == Phase::ready) return base::fail(std::string(kCommitting));
    if (in.generation == kMaxGeneration) return base::fail(std::string(kExhausted));
    ++in.generation;  // a waiter still running becomes stale
    in.phase = Phase::idle;
    quitting_.exchange(false);
    return base::ok();
}

Result<Phase> Controller::phase() {
    auto guard = TRY(inner_.lock_or(kUnavailable));
    return guard->phase;
}

void Controller::poison_for_test() {
    try {
        auto guard = inner_.lock_ignoring_poison();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
}

void Controller::reset_for_test() {
    auto guard = inner_.lock();
    if (!guard) return;
    **guard = Inner{};
    quitting_.store(false);
}

}  // namespace native_shutdown_state
