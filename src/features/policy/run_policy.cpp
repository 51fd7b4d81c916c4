#include "features/policy/api/run_policy.hpp"

#include <filesystem>

#include "features/policy/policy_upgrade.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_global_policy {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }

std::optional<std::string> canonical(const std::string& root) {
    std::error_code ec;
    auto path = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    return path.string();
}

// Tools that only their own per-kind operation may grant.
struct Refusal {
    std::initializer_list<std::string_view> tools;
    std::string_view message;
};
const Refusal kOwnOperation[] = {
    {{"skill_run", "skill_run_prepare", "workflow_create", "workflow_run_prepare"},
     "Workflow creation requires direct main actor"},
    {{"image_edit", "image_generate"}, "Image generation requires its direct main actor"},
    {{"music_generate"}, "Music generation requires its direct main actor"},
    {{"video_generate"}, "Video generation requires its direct main actor"},
    {{"tts_voices", "tts_export"}, "TTS requires its direct main actor"},
    {{"window_focus"}, "Window focus requires explicit direct actor"},
    {{"desktop_text", "desktop_click", "desktop_press", "desktop_action", "desktop_scroll", "capture_prepare",
      "document_viewer_capture"},
     "Desktop press requires a fresh explicit direct-main-run permit"},
    {{"schedule_once"}, "Schedule requires its direct main actor"},
    {{"calendar_list", "calendar_create", "calendar_events", "calendar_delete"}, "Calendar requires its direct main actor"},
    {{"sessions_queue", "sessions_collect"}, "Queue requires direct Main actor"},
    {{"clipboard_write"}, "Clipboard write requires explicit direct Main actor"},
    {{"copy_selected_text"}, "Selected text copy requires separate direct actor"},
    {{"reveal_created_file", "reveal_existing_file", "open_existing_document"},
     "Created reveal requires exact direct Main actor"},
};

bool one_of(std::string_view tool, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == tool) return true;
    return false;
}

constexpr std::string_view kDesktopOrigin = "Desktop press is unavailable to this run origin";
constexpr std::string_view kWorkflowExact = "Workflow creation requires exact direct main actor";

Status capture_permit_ok(std::string_view run_id, const NativeCapturePermit* permit) {
    if (permit == nullptr || permit->run_id() != run_id || permit->used()) return fail(kCaptureConsent);
    return base::ok();
}

void append_field(std::string& out, const std::optional<std::string>& value) {
    if (!value) {
        out.push_back('\0');
        return;
    }
    out.push_back('\1');
    std::uint64_t n = value->size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += *value;
}

}  // namespace

// ---- loading ---------------------------------------------------------------

Result<NativeRunPolicy> NativeRunPolicy::load_for_actor(const std::string& root, std::string_view run_id,
                                                        const std::optional<std::string>& host_model,
                                                        const NativeMainActor* actor,
                                                        const std::optional<DirectPolicyIngress>& ingress) {
    if (run_id.empty() || run_id.size() > 128) return fail("Invalid host policy run");
    auto canonical_root = canonical(root);
    if (!canonical_root) return fail("Application policy root unavailable");
    std::optional<std::string> config = TRY(read_config(*canonical_root));

    NativeRunPolicy policy;
    auto names = allowed_names_for_actor(config, host_model, actor != nullptr);
    if (names) {
        policy.allowed_names_ = std::move(*names);
    } else {
        if (!ingress || !config) return base::fail(names.error());
        auto valid = TRY(native_policy_upgrade::validated(*canonical_root, *config));
        if (!valid) return base::fail(names.error());
        policy.allowed_names_ = TRY(allowed_names_for_actor(valid->projection, host_model, true));
        policy.upgrade_binding_ = std::move(valid->receipt);
    }
    policy.root_ = std::move(*canonical_root);
    policy.run_id_ = std::string(run_id);
    policy.config_snapshot_ = std::move(config);
    policy.host_model_ = host_model;
    policy.main_ = actor != nullptr;
    return policy;
}

Result<NativeRunPolicy> NativeRunPolicy::load_for_main_actor(const std::string& root, std::string_view run_id,
                                                             const std::optional<std::string>& host_model,
                                                             const NativeMainActor& actor) {
    if (actor.run_id() != run_id) return fail("Native main actor belongs to another run");
    return load_for_actor(root, run_id, host_model, &actor, std::nullopt);
}

Result<NativeRunPolicy> NativeRunPolicy::load_for_direct_main(const std::string& root, std::string_view run_id,
                                                              const std::optional<std::string>& host_model,
                                                              const NativeMainActor& actor,
                                                              const DirectPolicyIngress& ingress) {
    if (ingress.run_id != run_id) return fail("Direct policy ingress belongs to another run");
    if (actor.run_id() != run_id) return fail("Native main actor belongs to another run");
    return load_for_actor(root, run_id, host_model, &actor, ingress);
}

// ---- granting --------------------------------------------------------------

Result<NativePolicyGrant> NativeRunPolicy::grant(std::string_view run_id, std::string_view tool) const {
    if (run_id != run_id_) return fail("Wrong host policy run");
    const std::string mapped = TRY(target(tool));
    if (!allowed_names_.contains(mapped))
        return base::fail("Saved policy blocks " + std::string(tool) +
                          " (restricted or unsupported configuration); explicit approval cannot override this policy");
    std::optional<std::string> now = TRY(read_config(root_));
    if (now != config_snapshot_) return fail("Saved policy changed during this run; start a new run for fresh approval");
    TRY(native_policy_upgrade::verify_bound(root_, now, upgrade_binding_));
    return NativePolicyGrant{root_, run_id_, std::string(tool), upgrade_binding_, config_snapshot_};
}

Result<NativePolicyGrant> NativeRunPolicy::for_tool(std::string_view run_id, std::string_view tool) const {
    for (const auto& refusal : kOwnOperation)
        if (one_of(tool, refusal.tools)) return fail(refusal.message);
    if (!main_ && one_of(tool, {"sessions_send", "sessions_spawn"})) return fail("Delegation is direct-main only");
    return grant(run_id, tool);
}

Result<NativePolicyGrant> NativeRunPolicy::for_capture(std::string_view run_id, const NativeCapturePermit* permit) const {
    if (!main_) return fail(kDesktopOrigin);
    TRY(capture_permit_ok(run_id, permit));
    return grant(run_id, "capture_prepare");
}

Result<NativePolicyGrant> NativeRunPolicy::for_document_viewer(std::string_view run_id,
                                                               const NativeCapturePermit* permit) const {
    if (!main_) return fail("Direct Main required");
    TRY(capture_permit_ok(run_id, permit));
    TRY(grant(run_id, "workspace_read"));
    TRY(grant(run_id, "capture_prepare"));
    return grant(run_id, "document_viewer_capture");
}

#define TAV_PERMIT_GRANT(name, Permit, not_main, tool)                                             \
    Result<NativePolicyGrant> NativeRunPolicy::name(std::string_view run_id, const Permit& permit) \
        const {                                                                                    \
        if (!main_) return fail(not_main);                                                         \
        TRY(permit.verify_preparation(run_id));                                                    \
        return grant(run_id, tool);                                                                \
    }
TAV_PERMIT_GRANT(for_desktop_press, NativeDesktopPermit, kDesktopOrigin, "desktop_press")
TAV_PERMIT_GRANT(for_desktop_scroll, NativeDesktopScrollPermit, kDesktopOrigin, "desktop_scroll")
TAV_PERMIT_GRANT(for_desktop_click, NativeDesktopClickPermit, kDesktopOrigin, "desktop_click")
TAV_PERMIT_GRANT(for_desktop_text, NativeDesktopTextPermit, kDesktopOrigin, "desktop_text")
TAV_PERMIT_GRANT(for_semantic, NativeSemanticPermit, "Direct Main required", "desktop_action")
#undef TAV_PERMIT_GRANT

#define TAV_ACTOR_CHECK_GRANT(name, not_main, check, tool)                                               \
    Result<NativePolicyGrant> NativeRunPolicy::name(std::string_view run_id, const NativeMainActor& actor) \
        const {                                                                                          \
        if (!main_) return fail(not_main);                                                               \
        TRY(actor.check(run_id));                                                                        \
        return grant(run_id, tool);                                                                      \
    }
TAV_ACTOR_CHECK_GRANT(for_window_focus, "Window focus is Direct Main only", verify_window_focus, "window_focus")
TAV_ACTOR_CHECK_GRANT(for_clipboard_write, "Clipboard write is direct Main only", verify_clipboard_write,
                      "clipboard_write")
TAV_ACTOR_CHECK_GRANT(for_selected_text_copy, "Selected text copy is Direct Main only", verify_selected_text_copy,
                      "copy_selected_text")
TAV_ACTOR_CHECK_GRANT(for_created_reveal, "Reveal is Direct Main only", verify_created_reveal, "reveal_created_file")
TAV_ACTOR_CHECK_GRANT(for_existing_reveal, "Existing-file reveal requires Direct Main", verify_existing_reveal,
                      "reveal_existing_file")
TAV_ACTOR_CHECK_GRANT(for_original_document, "Original document open requires Direct Main", verify_existing_reveal,
                      "open_existing_document")
#undef TAV_ACTOR_CHECK_GRANT

Result<NativePolicyGrant> NativeRunPolicy::actor_grant(std::string_view run_id, const NativeMainActor& actor,
                                                       std::string_view not_main, std::string_view other_actor,
                                                       std::string_view tool) const {
    if (!main_) return fail(not_main);
    if (actor.run_id() != run_id) return fail(other_actor);
    return grant(run_id, tool);
}

Result<NativePolicyGrant> NativeRunPolicy::for_calendar(std::string_view run_id, const NativeMainActor& actor,
                                                        std::string_view tool) const {
    constexpr std::string_view not_main = "Calendar unavailable to this origin";
    if (!one_of(tool, {"calendar_list", "calendar_create", "calendar_events", "calendar_delete"})) return fail(not_main);
    return actor_grant(run_id, actor, not_main, "Calendar requires its exact direct main actor", tool);
}

Result<NativePolicyGrant> NativeRunPolicy::for_tts(std::string_view run_id, const NativeMainActor& actor,
                                                   std::string_view tool) const {
    constexpr std::string_view not_main = "TTS unavailable to this origin";
    if (!one_of(tool, {"tts_voices", "tts_export"})) return fail(not_main);
    return actor_grant(run_id, actor, not_main, "TTS requires its exact direct main actor", tool);
}

Result<NativePolicyGrant> NativeRunPolicy::for_child_queue(std::string_view run_id, const NativeMainActor& actor,
                                                           std::string_view tool) const {
    constexpr std::string_view not_main = "Queue is direct Main only";
    if (!one_of(tool, {"sessions_queue", "sessions_collect"})) return fail(not_main);
    return actor_grant(run_id, actor, not_main, kWorkflowExact, tool);
}

#define TAV_ACTOR_GRANT(name, not_main, other, tool)                                                     \
    Result<NativePolicyGrant> NativeRunPolicy::name(std::string_view run_id, const NativeMainActor& actor) \
        const {                                                                                          \
        return actor_grant(run_id, actor, not_main, other, tool);                                        \
    }
TAV_ACTOR_GRANT(for_schedule, "Scheduling is direct-main only", "Schedule requires exact direct main actor",
                "schedule_once")
TAV_ACTOR_GRANT(for_workflow, "Workflow creation is direct-main only", kWorkflowExact, "workflow_create")
TAV_ACTOR_GRANT(for_workflow_handoff, "Workflow handoff is direct-main only", kWorkflowExact, "workflow_run_prepare")
TAV_ACTOR_GRANT(for_skill_run, "Saved skill execution is direct Main only", kWorkflowExact, "skill_run")
TAV_ACTOR_GRANT(for_skill_handoff, "Skill handoff is direct-main only", kWorkflowExact, "skill_run_prepare")
TAV_ACTOR_GRANT(for_image, "Image generation is direct-main only", "Image generation requires exact direct main actor",
                "image_generate")
TAV_ACTOR_GRANT(for_image_edit, "Image editing is direct-main only",
                "Image generation requires exact direct main actor", "image_edit")
TAV_ACTOR_GRANT(for_music, "Music generation is direct-main only", "Music generation requires exact direct main actor",
                "music_generate")
TAV_ACTOR_GRANT(for_video, "Video generation is direct-main only", "Video generation requires exact direct main actor",
                "video_generate")
#undef TAV_ACTOR_GRANT

// ---- re-verification -------------------------------------------------------

Status NativePolicyGrant::verify_execution(std::string_view run_id) const {
    if (run_id != this->run_id) return fail("Wrong host policy grant run");
    TRY(target(tool));
    std::optional<std::string> now = TRY(read_config(root));
    if (now != config_snapshot) return fail("Saved policy changed after approval; no tool execution, start a new run");
    return native_policy_upgrade::verify_bound(root, now, upgrade_binding);
}

Status NativePolicyGrant::verify_memory_snapshot(const std::string& given_root, std::string_view run_id,
                                                 std::string_view given_tool,
                                                 const std::optional<std::string>& snapshot) const {
    constexpr std::string_view mismatch = "Memory adapter and host policy snapshot do not match";
    if (!one_of(given_tool, {"memory_search", "memory_get"}) || given_tool != tool || run_id != this->run_id)
        return fail(mismatch);
    auto canonical_root = canonical(given_root);
    if (!canonical_root) return fail("Memory policy root unavailable");
    if (*canonical_root != root || snapshot != config_snapshot) return fail(mismatch);
    return verify_execution(run_id);
}

Result<std::string> review_fingerprint(const std::string& root) {
    std::optional<std::string> config = TRY(read_config(root));
    return file_text::sha256_hex(config ? "present" + *config : std::string("absent"));
}

// ---- child snapshot --------------------------------------------------------

Result<ChildPolicySnapshot> ChildPolicySnapshot::capture_from_parent(const NativeRunPolicy& parent,
                                                                     std::string_view parent_run_id,
                                                                     const std::optional<std::string>& host_model) {
    if (parent_run_id != parent.run_id_ || host_model != parent.host_model_) return fail("Parent run/model proof mismatch");
    if (!parent.main_) return fail("Only a native Main policy can be a child parent");
    std::optional<std::string> now = TRY(read_config(parent.root_));
    if (now != parent.config_snapshot_) return fail("Parent policy changed; no child authority");
    NameSet child = TRY(child_allowed(now, host_model));
    ChildPolicySnapshot snapshot;
    for (const auto& name : child)
        if (parent.allowed_names_.contains(name)) snapshot.allowed_names_.insert(name);
    snapshot.root_ = parent.root_;
    snapshot.parent_run_id_ = parent.run_id_;
    snapshot.config_snapshot_ = std::move(now);
    snapshot.host_model_ = parent.host_model_;
    return snapshot;
}

std::string ChildPolicySnapshot::fingerprint() const {
    std::string input("native-child-policy-v1");
    input.push_back('\0');
    append_field(input, parent_run_id_);
    append_field(input, host_model_);
    append_field(input, config_snapshot_);
    return file_text::sha256_hex(input);
}

Result<NativeRunPolicy> ChildPolicySnapshot::bind_child(std::string_view child_run_id, std::string_view parent_run_id,
                                                        const std::optional<std::string>& host_model) const {
    if (child_run_id.empty() || child_run_id.size() > 128 || child_run_id == parent_run_id_ ||
        parent_run_id != parent_run_id_ || host_model != host_model_)
        return fail("Child run, parent or model identity changed");
    std::optional<std::string> now = TRY(read_config(root_));
    if (now != config_snapshot_) return fail("Saved child policy changed after review");
    NativeRunPolicy policy;
    policy.root_ = root_;
    policy.run_id_ = std::string(child_run_id);
    policy.config_snapshot_ = config_snapshot_;
    policy.host_model_ = host_model_;
    policy.allowed_names_ = allowed_names_;
    policy.main_ = false;
    return policy;
}

Status ChildPolicySnapshot::verify(const std::string& root, std::string_view parent_run_id,
                                   const std::optional<std::string>& host_model) const {
    auto canonical_root = canonical(root);
    if (!canonical_root) return fail("Child policy root unavailable");
    if (*canonical_root != root_ || parent_run_id != parent_run_id_ || host_model != host_model_)
        return fail("Child parent/root/model proof mismatch");
    std::optional<std::string> now = TRY(read_config(root_));
    if (now != config_snapshot_) return fail("Saved child policy changed after review");
    return base::ok();
}

}  // namespace native_global_policy
