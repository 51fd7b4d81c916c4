#pragma once
// Replacing the system clipboard with one exact, approved plain text: the
// reviewed write (its text rule, its summary for the user and its one take)
// and the one-shot platform write that runs on the window shell's main
// thread. Nothing here reads or restores what the clipboard held before,
// pastes, or tries a second time.
//
//   auto review = TRY(native_clipboard_write::Review::create(run_id, text, binding));
//   ... the user approves review.summary() ...
//   auto taken = TRY(review.take(run_id, nonce, true, binding, cancel));
//   // on the main thread:
//   auto report = native_clipboard_write_platform::write_once(taken, cancel, deadline, still_authorised);

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_clipboard_write {

inline constexpr std::string_view kTextRule = "Nonempty plain UTF8 text <=16KiB without control characters required";
inline constexpr std::string_view kHostBindingRequired = "Host binding required";
inline constexpr std::string_view kExactReviewRequired = "Exact current write review required; no effect";
inline constexpr std::size_t kMaxBytes = 16'384;
inline constexpr std::chrono::seconds kReviewLife{120};

// 1 to 16,384 bytes of UTF-8 without control characters other than TAB, LF and CR.
Status validate(std::string_view text);

// One reviewed write.
class Review {
public:
    // `id` 1 to 128 bytes (the review id, or the run id on the agent path);
    // `binding` what must still hold when the write is taken.
    static Result<Review> create(std::string_view id, std::string text, std::string binding);

    // The object the user approves: "runId", "nonce", "text", "bytes",
    // "sha256", "remainingSeconds", "recipient", "warning", "pasteAuthorized",
    // "previousContentRead", "automaticRetry".
    nlohmann::json summary() const;

    // The text, moved out once: only for this id and nonce, confirmed, with
    // the same binding, before expiry and while `cancel` is down.
    Result<std::string> take(std::string_view id, std::string_view nonce, bool confirmed, std::string_view binding,
                             const std::atomic<bool>& cancel);

    const std::string& id() const { return id_; }
    const std::string& binding() const { return binding_; }
    base::MonoTime expires() const { return expires_; }
    std::size_t bytes() const { return text_.size(); }

private:
    std::string id_;
    std::string nonce_;
    std::string text_;
    std::string binding_;
    base::MonoTime expires_{};
    bool taken_ = false;
};

}  // namespace native_clipboard_write

namespace native_clipboard_write_platform {

// The stage at which a write stopped, and how far it got.
struct WriteReport {
    std::string stage;           // "written", "invalid_text", "prepare_failed", "set_failed", "cancelled_expired_or_revoked_…"
    bool ok = false;             // the text was set and the final check still passed
    bool may_have_changed = false;  // the clipboard was cleared
    bool cleanup_uncertain = false;  // always false here
};

// Writes `text` to the system clipboard once, on the main thread. Stops as
// soon as `cancel` is raised, `deadline` has passed or `check` answers false:
// `check` runs before the clipboard is prepared, before it is cleared, before
// the text is set, and once more after the effect.
WriteReport write_once(std::string_view text, const std::atomic<bool>& cancel, base::MonoTime deadline,
                       const std::function<bool()>& check);

}  // namespace native_clipboard_write_platform
