#include "features/policy/api/main_actor.hpp"

namespace native_global_policy {

namespace {
std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }
constexpr std::string_view kOtherRunIngress = "Direct policy ingress belongs to another run";

// Control characters: below U+0020 and U+007F..U+009F.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}
}  // namespace

std::optional<DirectPolicyIngress> DirectPolicyIngress::capture(std::string_view run_id, bool worker_run,
                                                                bool workflow_guard, bool first_field,
                                                                bool second_field) {
    if (run_id.empty() || worker_run || workflow_guard || first_field || second_field) return std::nullopt;
    return DirectPolicyIngress{std::string(run_id)};
}

Result<NativeMainActor> NativeMainActor::after_verified_main_window(std::string_view run_id) {
    if (run_id.empty() || run_id.size() > 128) return fail("Invalid native main actor run");
    auto owner = TRY(desktop_sequence::Owner::create(run_id, false));
    return NativeMainActor(std::string(run_id), std::move(owner));
}

Result<NativeMainActor> NativeMainActor::with_expected_model(std::optional<std::string> model) && {
    if (model && (model->empty() || model->size() > 256 || has_control(*model))) return fail("Invalid expected model ID");
    expected_model_ = std::move(model);
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_policy_upgrade_ingress(std::optional<DirectPolicyIngress> ingress) && {
    if (ingress && ingress->run_id != run_id_) return fail(kOtherRunIngress);
    direct_ingress_ = ingress ? std::optional<std::string>(ingress->run_id) : std::nullopt;
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_capture_opt_in() && {
    capture_permit_.emplace(run_id_);
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_desktop_opt_in() && {
    desktop_permit_.emplace(run_id_, ledger());
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_desktop_scroll_opt_in() && {
    scroll_permit_.emplace(run_id_, ledger());
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_desktop_click_opt_in() && {
    click_permit_.emplace(run_id_, ledger());
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_semantic_opt_in() && {
    if (!semantic_permit_) semantic_permit_.emplace(run_id_, ledger());
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_desktop_text_opt_in() && {
    if (!text_permit_) text_permit_.emplace(run_id_, ledger());
    text_permit_->replace_allowed = true;
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_desktop_text_insertion_opt_in() && {
    if (!text_permit_) text_permit_.emplace(run_id_, ledger());
    text_permit_->insertion_allowed = true;
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_desktop_sequence_limit(std::uint8_t limit) && {
    TRY(ledger()->verify_configurable());
    auto owner = TRY(desktop_sequence::Owner::with_limit(run_id_, limit));
    const auto& next = owner.ledger();
    if (semantic_permit_) semantic_permit_->rebind(next);
    if (desktop_permit_) desktop_permit_->rebind(next);
    if (scroll_permit_) scroll_permit_->rebind(next);
    if (click_permit_) click_permit_->rebind(next);
    if (text_permit_) text_permit_->rebind(next);
    sequence_owner_ = std::move(owner);  // closes the old ledger
    return std::move(*this);
}

Result<NativeMainActor> NativeMainActor::with_consents(Consents consents) && {
    consents_ = consents;
    return std::move(*this);
}

Status NativeMainActor::proof_names_this_run(std::string_view missing_message) const {
    if (!direct_ingress_) return fail(missing_message);
    if (*direct_ingress_ != run_id_) return fail(kOtherRunIngress);
    return base::ok();
}

Status NativeMainActor::verify_window_focus(std::string_view run_id) const {
    if (run_id != run_id_ || !consents_.window_focus) return fail("Fresh explicit Direct Main window focus opt-in required");
    return proof_names_this_run("Direct Main proof missing");
}

Status NativeMainActor::verify_clipboard_write(std::string_view run_id) const {
    if (run_id != run_id_ || !consents_.clipboard_write || !direct_ingress_)
        return fail("Clipboard write requires fresh direct Main opt-in");
    return proof_names_this_run("Clipboard write requires fresh direct Main opt-in");
}

Status NativeMainActor::verify_selected_text_copy(std::string_view run_id) const {
    if (run_id != run_id_ || !consents_.selected_text_copy)
        return fail("Selected text copy requires separate fresh Direct Main opt-in");
    return proof_names_this_run("Direct Main proof missing");
}

Status NativeMainActor::verify_created_reveal(std::string_view run_id) const {
    if (run_id != run_id_) return fail("Reveal actor belongs to another run");
    return proof_names_this_run("Direct Main proof required");
}

Status NativeMainActor::verify_existing_reveal(std::string_view run_id) const {
    if (run_id != run_id_) return fail("Existing-file actor belongs to another run");
    return proof_names_this_run("Direct Main proof required");
}

Status NativeMainActor::claim_window_focus(std::string_view run_id) {
    TRY(verify_window_focus(run_id));
    if (window_focus_claimed_.exchange()) return fail("One window focus attempt per run; no retry");
    return base::ok();
}

Status NativeMainActor::claim_clipboard_write(std::string_view run_id) {
    TRY(verify_clipboard_write(run_id));
    if (clipboard_effect_claimed_.exchange()) return fail("One clipboard write attempt per run; no retry");
    return base::ok();
}

Status NativeMainActor::claim_selected_text_copy(std::string_view run_id) {
    TRY(verify_selected_text_copy(run_id));
    if (clipboard_effect_claimed_.exchange()) return fail("One shared clipboard effect attempt per run; no retry");
    return base::ok();
}

}  // namespace native_global_policy
