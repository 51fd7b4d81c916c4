#pragma once
// The private clipboard request record: a question about the clipboard's
// current text, bound to one model, one provider credential and the saved
// policy state, alive for 60 seconds unless a read moves its deadline.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_clipboard_import {

struct Binding {
    std::string model_id;
    std::string provider_fingerprint;
    std::string review_fingerprint;
    bool operator==(const Binding&) const = default;
};

enum class Phase { fresh, preview, finished };

inline constexpr std::string_view kQuestionRequired = "A new question of at most4KiB is required";
inline constexpr std::string_view kExpiredOrChanged =
    "Private clipboard request expired, cancelled or changed; start again";
inline constexpr std::string_view kWarning =
    "Clipboard may contain passwords, API keys or personal data. Reading is local only. Sending requires separate "
    "exact-content and recipient consent. No app history or tools; API retention and usage charges may apply. "
    "Snapshot is not re-read. OS read may block; cancel discards late results but cannot undo an external send.";

struct Import {
    std::string run_id;
    std::string nonce;
    Binding binding;
    std::string question;
    std::optional<std::string> text;
    base::MonoTime deadline{};
    Phase phase = Phase::fresh;

    static Result<Import> create(const std::string& question, Binding binding);  // the Part's `new`
    Status verify(const std::string& run_id, const Binding& binding, const std::atomic<bool>& cancel) const;
    nlohmann::json review(const std::string& recipient) const;
};

}  // namespace native_clipboard_import
