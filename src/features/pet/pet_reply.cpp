#include "features/pet/api/pet_reply.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "base/poisonable.hpp"

namespace native_pet_reply {

namespace {

struct Draft {
    std::string receipt;
    std::string message;
    base::MonoTime expires;
};

struct State {
    std::optional<Draft> draft;  // made by the pet's own commands
    native_agent_core::RunRef bound;
    std::optional<std::string> key;
    base::MonoTime bound_until{};
};

base::Poisonable<State>& state() {
    static base::Poisonable<State> s;
    return s;
}

}  // namespace

Status bind(std::string_view receipt, std::string_view message, const native_agent_core::RunRef& run,
            const std::optional<std::string>& api_key) {
    auto guard = TRY(state().lock_or(kUnavailable));
    State& s = guard.get();
    const auto now = base::clock().mono();
    if (!s.draft || s.draft->receipt != receipt || s.draft->message != message || now >= s.draft->expires)
        return base::fail(kReceiptChanged);
    s.draft.reset();
    s.bound = run;
    s.key = api_key;
    s.bound_until = now + std::chrono::seconds(600);
    return base::ok();
}

}  // namespace native_pet_reply
