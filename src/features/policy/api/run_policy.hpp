#pragma once
// A run's policy: the tool names it may use, computed once at the start of
// the run and bound to the exact bytes of the saved configuration (and to a
// policy-upgrade receipt where one made it usable). Every grant and every
// re-verification before an effect reads the configuration again, so a file
// changed during a run stops further effects rather than silently widening
// or narrowing them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "features/policy/api/main_actor.hpp"
#include "features/policy/global_policy.hpp"

namespace native_global_policy {

class NativeRunPolicy;

struct NativePolicyGrant {
    std::string root;
    std::string run_id;
    std::string tool;  // as requested, not its policy target
    std::optional<std::string> upgrade_binding;
    std::optional<std::string> config_snapshot;

    Status verify_execution(std::string_view run_id) const;
    Status verify_memory_snapshot(const std::string& root, std::string_view run_id, std::string_view tool,
                                  const std::optional<std::string>& snapshot) const;
};

class NativeRunPolicy {
public:
    static Result<NativeRunPolicy> load_for_actor(const std::string& root, std::string_view run_id,
                                                  const std::optional<std::string>& host_model,
                                                  const NativeMainActor* actor,
                                                  const std::optional<DirectPolicyIngress>& ingress);
    static Result<NativeRunPolicy> load_for_main_actor(const std::string& root, std::string_view run_id,
                                                       const std::optional<std::string>& host_model,
                                                       const NativeMainActor& actor);
    static Result<NativeRunPolicy> load_for_direct_main(const std::string& root, std::string_view run_id,
                                                        const std::optional<std::string>& host_model,
                                                        const NativeMainActor& actor,
                                                        const DirectPolicyIngress& ingress);

    Result<NativePolicyGrant> grant(std::string_view run_id, std::string_view tool) const;
    Result<NativePolicyGrant> for_tool(std::string_view run_id, std::string_view tool) const;

    Result<NativePolicyGrant> for_capture(std::string_view run_id, const NativeCapturePermit* permit) const;
    Result<NativePolicyGrant> for_document_viewer(std::string_view run_id, const NativeCapturePermit* permit) const;
    Result<NativePolicyGrant> for_desktop_press(std::string_view run_id, const NativeDesktopPermit& permit) const;
    Result<NativePolicyGrant> for_desktop_scroll(std::string_view run_id, const NativeDesktopScrollPermit& permit) const;
    Result<NativePolicyGrant> for_desktop_click(std::string_view run_id, const NativeDesktopClickPermit& permit) const;
    Result<NativePolicyGrant> for_desktop_text(std::string_view run_id, const NativeDesktopTextPermit& permit) const;
    Result<NativePolicyGrant> for_semantic(std::string_view run_id, const NativeSemanticPermit& permit) const;
    Result<NativePolicyGrant> for_window_focus(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_clipboard_write(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_selected_text_copy(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_created_reveal(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_existing_reveal(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_original_document(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_calendar(std::string_view run_id, const NativeMainActor& actor, std::string_view tool) const;
    Result<NativePolicyGrant> for_tts(std::string_view run_id, const NativeMainActor& actor, std::string_view tool) const;
    Result<NativePolicyGrant> for_child_queue(std::string_view run_id, const NativeMainActor& actor, std::string_view tool) const;
    Result<NativePolicyGrant> for_schedule(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_workflow(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_workflow_handoff(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_skill_run(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_skill_handoff(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_image(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_image_edit(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_music(std::string_view run_id, const NativeMainActor& actor) const;
    Result<NativePolicyGrant> for_video(std::string_view run_id, const NativeMainActor& actor) const;

    std::vector<std::string> allowed_tool_names() const { return {allowed_names_.begin(), allowed_names_.end()}; }

    const std::string& root() const { return root_; }
    const std::string& run_id() const { return run_id_; }
    const std::optional<std::string>& upgrade_binding() const { return upgrade_binding_; }
    const std::optional<std::string>& config_snapshot() const { return config_snapshot_; }
    const std::optional<std::string>& host_model() const { return host_model_; }
    const NameSet& allowed_names() const { return allowed_names_; }
    bool main() const { return main_; }

private:
    friend class ChildPolicySnapshot;
    NativeRunPolicy() = default;
    Result<NativePolicyGrant> actor_grant(std::string_view run_id, const NativeMainActor& actor,
                                          std::string_view not_main, std::string_view other_actor,
                                          std::string_view tool) const;

    std::string root_;
    std::string run_id_;
    std::optional<std::string> upgrade_binding_;
    std::optional<std::string> config_snapshot_;
    std::optional<std::string> host_model_;
    NameSet allowed_names_;
    bool main_ = false;
};

// SHA-256 (lowercase hex) of "absent", or of "present" followed by the
// configuration's bytes: the binding that reviews confirmed later compare.
Result<std::string> review_fingerprint(const std::string& root);

// What a child of a main run may do, captured when the parent asks.
class ChildPolicySnapshot {
public:
    static Result<ChildPolicySnapshot> capture_from_parent(const NativeRunPolicy& parent, std::string_view parent_run_id,
                                                           const std::optional<std::string>& host_model);
    std::string fingerprint() const;
    Result<NativeRunPolicy> bind_child(std::string_view child_run_id, std::string_view parent_run_id,
                                       const std::optional<std::string>& host_model) const;
    Status verify(const std::string& root, std::string_view parent_run_id,
                  const std::optional<std::string>& host_model) const;

    const NameSet& allowed_names() const { return allowed_names_; }

private:
    std::string root_;
    std::string parent_run_id_;
    std::optional<std::string> config_snapshot_;
    std::optional<std::string> host_model_;
    NameSet allowed_names_;
};

}  // namespace native_global_policy
