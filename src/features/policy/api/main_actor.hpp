#pragma once
// Proof that one run was started by the user from the main window, with the
// one-shot consents the user gave for that run. Built once by the launcher
// through a chain of `with_` steps; afterwards only the claim flags and the
// desktop ledger change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "features/policy/desktop_sequence.hpp"

namespace native_global_policy {

// The start came straight from the main window (no workflow launch guard, no
// worker run, neither of the two optional start fields).
struct DirectPolicyIngress {
    std::string run_id;
    static std::optional<DirectPolicyIngress> capture(std::string_view run_id, bool worker_run, bool workflow_guard,
                                                      bool first_field, bool second_field);
};

class NativeMainActor {
public:
    static Result<NativeMainActor> after_verified_main_window(std::string_view run_id);

    Result<NativeMainActor> with_expected_model(std::optional<std::string> model) &&;
    Result<NativeMainActor> with_policy_upgrade_ingress(std::optional<DirectPolicyIngress> ingress) &&;
    Result<NativeMainActor> with_capture_opt_in() &&;
    Result<NativeMainActor> with_desktop_opt_in() &&;
    Result<NativeMainActor> with_desktop_scroll_opt_in() &&;
    Result<NativeMainActor> with_desktop_click_opt_in() &&;
    Result<NativeMainActor> with_semantic_opt_in() &&;
    Result<NativeMainActor> with_desktop_text_opt_in() &&;
    Result<NativeMainActor> with_desktop_text_insertion_opt_in() &&;
    Result<NativeMainActor> with_desktop_sequence_limit(std::uint8_t limit) &&;
    // The plain consent flags the launcher copies from the start request.
    struct Consents {
        bool selected_text_copy = false;
        bool window_focus = false;
        bool clipboard_write = false;
        bool pointer = false;
        bool double_click = false;
        bool right_click = false;
        bool drag = false;
        bool typed_keys = false;
    };
    Result<NativeMainActor> with_consents(Consents consents) &&;

    const std::string& run_id() const { return run_id_; }
    const std::optional<std::string>& direct_ingress() const { return direct_ingress_; }
    const std::optional<std::string>& expected_model() const { return expected_model_; }
    const Consents& consents() const { return consents_; }
    std::uint8_t desktop_action_limit() const { return sequence_owner_.ledger()->limit(); }
    bool desktop_sequence_opted_in() const { return sequence_owner_.ledger()->sequence(); }
    const std::shared_ptr<desktop_sequence::Ledger>& ledger() const { return sequence_owner_.ledger(); }
    void close_ledger() { sequence_owner_.close(); }

    // Permits; the routers spend them.
    NativeDesktopPermit* desktop_permit() { return opt(desktop_permit_); }
    NativeDesktopScrollPermit* scroll_permit() { return opt(scroll_permit_); }
    NativeDesktopClickPermit* click_permit() { return opt(click_permit_); }
    NativeSemanticPermit* semantic_permit() { return opt(semantic_permit_); }
    NativeDesktopTextPermit* text_permit() { return opt(text_permit_); }
    NativeCapturePermit* capture_permit() { return opt(capture_permit_); }
    const NativeCapturePermit* capture_permit() const { return capture_permit_ ? &*capture_permit_ : nullptr; }

    Status verify_window_focus(std::string_view run_id) const;
    Status verify_clipboard_write(std::string_view run_id) const;
    Status verify_selected_text_copy(std::string_view run_id) const;
    Status verify_created_reveal(std::string_view run_id) const;
    Status verify_existing_reveal(std::string_view run_id) const;
    Status claim_window_focus(std::string_view run_id);
    Status claim_clipboard_write(std::string_view run_id);
    Status claim_selected_text_copy(std::string_view run_id);

    NativeMainActor(NativeMainActor&&) noexcept = default;
    NativeMainActor& operator=(NativeMainActor&&) noexcept = default;

private:
    NativeMainActor(std::string run_id, desktop_sequence::Owner owner)
        : run_id_(std::move(run_id)), sequence_owner_(std::move(owner)) {}
    template <class T>
    static T* opt(std::optional<T>& o) { return o ? &*o : nullptr; }
    Status proof_names_this_run(std::string_view missing_message) const;

    std::string run_id_;
    std::optional<std::string> direct_ingress_;
    std::optional<NativeDesktopPermit> desktop_permit_;
    std::optional<NativeDesktopScrollPermit> scroll_permit_;
    std::optional<NativeDesktopClickPermit> click_permit_;
    std::optional<NativeSemanticPermit> semantic_permit_;
    std::optional<NativeDesktopTextPermit> text_permit_;
    std::optional<NativeCapturePermit> capture_permit_;
    std::optional<std::string> expected_model_;
    desktop_sequence::Owner sequence_owner_;
    Consents consents_;
    OnceFlag window_focus_claimed_;
    OnceFlag clipboard_effect_claimed_;
};

}  // namespace native_global_policy
