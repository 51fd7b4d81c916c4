// The reviewed clipboard write and its one-shot platform write.

#include "features/clipboard/api/clipboard_write.hpp"

#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "features/clipboard/api/clipboard_run.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace native_clipboard_write {

namespace {
constexpr std::string_view kRecipient =
    "System clipboard; other apps, clipboard managers and OS/device sync may access it";
constexpr std::string_view kWarning =
    "This replaces the SYSTEM clipboard, including previous formats. Other applications, clipboard managers and "
    "OS/device synchronization may read or retain this exact text. No previous content is read or backed up. No "
    "paste, restore, confidentiality or undo is promised. Failure after clearing may leave it empty or changed. No "
    "automatic retry. Do not approve secrets or sensitive information unless you intend this exposure.";
}  // namespace

Status validate(std::string_view text) {
    // The same rule as the clipboard read's, with this path's own message.
    if (!native_clipboard_import::validate_text(text)) return base::fail(std::string(kTextRule));
    return base::ok();
}

Result<Review> Review::create(std::string_view id, std::string text, std::string binding) {
    TRY(validate(text));
    if (id.empty() || id.size() > 128 || binding.empty()) return base::fail(std::string(kHostBindingRequired));
    Review review;
    review.id_ = std::string(id);
    review.nonce_ = base::uuid_v4();
    review.text_ = std::move(text);
    review.binding_ = std::move(binding);
    review.expires_ = base::clock().mono() + kReviewLife;
    return review;
}

nlohmann::json Review::summary() const {
    const auto now = base::clock().mono();
    const auto remaining =
        expires_ > now ? std::chrono::duration_cast<std::chrono::seconds>(expires_ - now).count() : 0;
    nlohmann::json out = nlohmann::json::object();
    out["runId"] = id_;
    out["nonce"] = nonce_;
    out["text"] = text_;
    out["bytes"] = text_.size();
    out["sha256"] = base::sha256_hex(text_);
    out["remainingSeconds"] = remaining;
    out["recipient"] = std::string(kRecipient);
    out["warning"] = std::string(kWarning);
    out["pasteAuthorized"] = false;
    out["previousContentRead"] = false;
    out["automaticRetry"] = false;
    return out;
}

Result<std::string> Review::take(std::string_view id, std::string_view nonce, bool confirmed,
                                 std::string_view binding, const std::atomic<bool>& cancel) {
    if (taken_ || id != id_ || nonce_.empty() || nonce != nonce_ || !confirmed || binding != binding_ ||
        base::clock().mono() >= expires_ || cancel.load())
        return base::fail(std::string(kExactReviewRequired));
    taken_ = true;
    nonce_.clear();
    return std::exchange(text_, std::string());
}

}  // namespace native_clipboard_write

namespace native_clipboard_write_platform {

WriteReport write_once(std::string_view text, const std::atomic<bool>& cancel, base::MonoTime deadline,
                       const std::function<bool()>& check) {
    auto live = [&] { return !cancel.load() && base::clock().mono() < deadline && check && check(); };
    WriteReport report;
    auto stop_at = [&](std::string_view stage) { report.stage = std::string(stage); };

    if (!native_clipboard_write::validate(text)) {
        report.stage = "invalid_text";
        return report;
    }
    if (!live()) {
        report.stage = "cancelled_expired_or_revoked_before_prepare";
        return report;
    }
    {
        // The hold on the clipboard ends with this block, before the final check.
        auto board = platform::clipboard::pasteboard();
        auto write = board->prepare();
        if (!write) {
            stop_at("prepare_failed");
        } else if (!live()) {
            stop_at("cancelled_expired_or_revoked_before_clear");
        } else {
            (*write)->clear();
            report.may_have_changed = true;
            if (!live()) {
                stop_at("cancelled_expired_or_revoked_after_clear");
            } else if ((*write)->set(text)) {
                stop_at("written");
                report.ok = true;
            } else {
                stop_at("set_failed");
            }
        }
    }
    if (report.may_have_changed && !live()) {
        report.stage = "cancelled_expired_or_revoked_after_effect";
        report.ok = false;
    }
    report.cleanup_uncertain = false;
    return report;
}

}  // namespace native_clipboard_write_platform
