#pragma once
// The run's review channel: how a feature asks the user through the run's one
// pending decision and how its decide answers. A review posts its approval
// (the tool name and its arguments), blocks its tool thread until its own
// decide or the generic deny answers, and reads the user's choice back from the
// approval object as its own type; a decide checks the pending approval under
// the pending lock, writes the choice into it and wakes the review. The review
// families live in their features (click in desktop_pointer, clipboard in
// clipboard, …); the run record knows none of them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/run/run_record.hpp"

namespace native_agent_core::review {

inline std::string str(std::string_view s) { return std::string(s); }
inline bool reached(MonoTime deadline) { return base::mono_now() >= deadline; }
inline bool is_text(const Json& v, std::string_view s) {
    return v.is_string() && v.get_ref<const std::string&>() == s;
}
inline bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }
// A non-negative JSON integer.
inline std::optional<std::uint64_t> unsigned_of(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The combined freshness test of the dedicated decides: same action id, the
// decide's own kind, not answered yet, not expired.
bool fresh(const Pending& slot, std::string_view action_id, std::string_view tool);

// The boundary check that decides make: only cancellation and finish matter.
Status decide_boundary(const NativeRun& run);

// Compact JSON text length (bytes), as the payload limits count it.
std::size_t compact_size(const Json& value);

// A code point below 32 or from 127 to 159 (the text is UTF-8).
bool has_control_character(std::string_view text);
// Blank after trimming ASCII/Unicode white space.
bool is_blank(std::string_view text);

// A non-empty string member.
bool nonempty_string(const Json& object, std::string_view key);
// The member when the value is an object and has it, else null.
const Json& member(const Json& value, std::string_view key);

struct PostTexts {
    std::string_view lock_broken;
    std::string_view taken;
};

// Stores a fresh undecided pending decision of `tool` with `args`; returns its
// action id. `under_lock` runs with the lock held before the slot is checked.
Result<std::string> post(NativeRun& run, std::string_view tool, Json args, MonoTime deadline,
                         const PostTexts& texts, Status (*under_lock)(NativeRun&, MonoTime) = nullptr);

// Removes the pending decision if it still carries this action id, whenever
// the review returns.
class Clear {
public:
    Clear(NativeRun& run, std::string action_id) : run_(run), action_id_(std::move(action_id)) {}
    Clear(const Clear&) = delete;
    Clear& operator=(const Clear&) = delete;
    ~Clear();

private:
    NativeRun& run_;
    std::string action_id_;
};

struct WaitTexts {
    std::string_view lock_broken;
    std::string_view disappeared;
    std::string_view changed;
};

// The reviews' own wait: boundary check each pass; on an answer removes the
// pending decision and returns a copy of the approval object (allow) or
// nothing (deny).
Result<std::optional<Json>> wait_own(NativeRun& run, const std::string& action_id, MonoTime deadline,
                                     const WaitTexts& texts);

// Sleeps one polling interval (25 ms), or less when the run is woken or the
// deadline comes first. `seen` is the waker generation read before the pass.
void poll_sleep(NativeRun& run, std::uint64_t seen, MonoTime deadline);
std::uint64_t generation(NativeRun& run);

// The allow-or-deny review: post, wait with wait_for_decision, clear.
Result<bool> allow_or_deny(NativeRun& run, bool refuse_worker, std::string_view tool, Json args,
                           MonoTime deadline, const PostTexts& texts);

// The typed review (the caller has checked its run and boundary and the
// arguments): posts `args` as the pending approval of `tool`, waits for its own answer and reads the user's choice with `read`
// (an allowed approval object in, the typed choice or a refusal out). Nothing
// when the user denied; the pending approval is gone whenever it returns.
template <class Choice>
Result<std::optional<Choice>> ask(NativeRun& run, std::string_view tool, Json args, MonoTime deadline,
                                  const PostTexts& post_texts, const WaitTexts& wait_texts,
                                  const std::function<Result<Choice>(const Json& approval)>& read,
                                  Status (*under_lock)(NativeRun&, MonoTime) = nullptr) {
    const std::string action_id = TRY(post(run, tool, std::move(args), deadline, post_texts, under_lock));
    Clear clear(run, action_id);
    auto approval = TRY(wait_own(run, action_id, deadline, wait_texts));
    if (!approval) return std::optional<Choice>{};
    return std::optional<Choice>(TRY(read(*approval)));
}

}  // namespace native_agent_core::review
