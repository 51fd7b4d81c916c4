// Children of the main agent: the parent's provenance, the reviewed
// preparation and confirmation of one approved child, its origin record, the
// child-queue context check and the body of a tool-mode child.
//
// Lock order: ACTIVE first, then the provenance; the provenance is released
// first. The registry slot's lock is never held with ACTIVE.

#include "features/launch/api/child.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "core/quit/shutdown.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/children/api/child_links.hpp"
#include "features/driver/api/tool_child.hpp"
#include "features/launch/api/run_start.hpp"
#include "features/launch/api/workspace.hpp"
#include "features/providers/api/agent_image.hpp"
#include "features/providers/api/agent_provider.hpp"
#include "features/providers/api/catalog.hpp"

namespace native_agent {

using native_agent_core::NativeRun;
using native_agent_core::RunRef;

namespace {

std::optional<std::string> cloud(std::string_view model) {
    if (providers::catalog::is_openai_model_id(model)) return std::string(model);
    return std::nullopt;
}

}  // namespace

Status verify_child_queue_context(const types::StoragePaths& paths, const NativeRun& run,
                                  std::string_view expected_model, std::string_view expected_binding,
                                  std::string_view expected_policy_fingerprint) {
    if (run.kind == RunKind::worker || run.finished.load() || run.cancel_requested.load() ||
        native_shutdown::admission_blocked())
        return base::fail(kParentEnded);
    {
        auto active = ACTIVE.lock();
        if (!active) return base::fail(kParentRegistryUnavailable);
        const auto& slot = active->get();
        if (!slot || slot->get() != &run) return base::fail(kExactParent);
    }
    auto state = TRY(providers::catalog::build_model_state(paths));
    if (state.active_model_id != expected_model) return base::fail(kParentChanged);
    const std::string bound = TRY(delegation_binding(paths, expected_model));
    if (bound != expected_binding) return base::fail(kParentChanged);
    const std::string fingerprint = TRY(native_global_policy::review_fingerprint(paths.root.string()));
    if (fingerprint != expected_policy_fingerprint) return base::fail(kParentChanged);
    return base::ok();
}

}  // namespace native_agent

namespace native_agent::child {

namespace parents {
base::Poisonable<std::optional<ProofRef>>& P() {
    static base::Poisonable<std::optional<ProofRef>> cell;
    return cell;
}
}  // namespace parents

namespace previews {
const native_browser_ui_approval::Registry<Prepared>& R() {
    static const native_browser_ui_approval::Registry<Prepared> slot{native_browser_ui_approval::SlotId::child_previews};
    return slot;
}
}  // namespace previews

Json Prepared::summary() const {
    return Json{{"parentRunId", proof->parent->id},
                {"parentHash", parent_hash},
                {"childRunId", child_run_id},
                {"target", "main"},
                {"depth", 1},
                {"model", proof->model},
                {"task", task},
                {"profileImported", false},
                {"historyCopied", false},
                {"allowedTools", allowed_tools},
                {"policyFingerprint", proof->snapshot.fingerprint()},
                {"warning", kPreviewWarning}};
}

Result<std::string> binding(const types::StoragePaths& paths, std::string_view model_id) {
    std::optional<std::string> key;
    if (providers::catalog::is_openai_model_id(model_id)) {
        key = TRY(support::state::resolve_api_key(paths));
        if (!key) return base::fail(kProviderCredentialUnavailable);
    }
    return native_agent_provider::provider_fingerprint(model_id, key, false);
}

Status remember(const types::StoragePaths& paths, const RunRef& run, const native_global_policy::NativeRunPolicy& policy,
                std::string_view model_id) {
    auto snapshot = TRY(native_global_policy::ChildPolicySnapshot::capture_from_parent(policy, run->id, cloud(model_id)));
    const std::string bound = TRY(binding(paths, model_id));
    auto proof = std::make_shared<const ParentProof>(
        ParentProof{std::move(snapshot), paths.root, std::string(model_id), bound, run});
    auto active = ACTIVE.lock();
    if (!active) return base::fail(kNativeRegistryUnavailable);
    const auto& slot = active->get();
    if (!slot || *slot != run || run->kind != RunKind::main) return base::fail(kProvenanceNotCurrent);
    auto stored = parents::P().lock();
    if (!stored) return base::fail(kProvenanceUnavailable);
    stored->get() = std::move(proof);
    return base::ok();
}

Status verify_context(const types::StoragePaths& paths, const ParentProof& proof) {
    if (paths.root != proof.root) return base::fail(kParentModelChanged);
    auto state = TRY(providers::catalog::build_model_state(paths));
    if (state.active_model_id != proof.model) return base::fail(kParentModelChanged);
    const std::string bound = TRY(binding(paths, proof.model));
    if (bound != proof.binding) return base::fail(kParentModelChanged);
    return proof.snapshot.verify(paths.root.string(), proof.parent->id, cloud(proof.model));
}

Result<std::pair<ProofRef, std::string>> current(const types::StoragePaths& paths) {
    auto active = ACTIVE.lock();
    if (!active) return base::fail(kNativeRegistryUnavailable);
    ProofRef proof;
    {
        auto stored = parents::P().lock();
        if (!stored) return base::fail(kProvenanceUnavailable);
        if (!stored->get()) return base::fail(kNoParent);
        proof = *stored->get();
    }
    const auto& slot = active->get();
    if (!slot || *slot != proof->parent) return base::fail(kParentNotCurrent);
    std::string hash = TRY(native_child_links::parent_hash(*proof->parent));
    if (TRY(native_child_links::already_claimed(paths.root, proof->parent->id))) return base::fail(kAlreadyClaimed);
    TRY(verify_context(paths, *proof));
    return std::make_pair(std::move(proof), std::move(hash));
}

Json ChildLaunch::label() const {
    return Json{{"channel", "native-child"},
                {"parentRunId", parent->parent->id},
                {"target", "main"},
                {"depth", 1},
                {"warning", kLabelWarning}};
}

Result<native_global_policy::NativeRunPolicy> ChildLaunch::policy(std::string_view run_id,
                                                                  const std::optional<std::string>& cloud_model) const {
    if (run_id != runId) return base::fail(kWrongChildRun);
    return parent->snapshot.bind_child(run_id, parent->parent->id, cloud_model);
}

Status ChildLaunch::verify(const types::StoragePaths& paths) const {
    if (cancelled && cancelled->load()) return base::fail(kPreparationCancelled);
    TRY(verify_context(paths, *parent));
    const std::string hash = TRY(native_child_links::parent_hash(*parent->parent));
    if (hash != parentHash) return base::fail(kSnapshotChanged);
    return base::ok();
}

Result<Json> prepare(const PrepareRequest& request, const types::StoragePaths& paths) {
    auto nonce = TRY(previews::R().prepare([&]() -> Result<Prepared> {
        if (request.target != "main" || base::text::trim(request.task).empty() ||
            request.task.size() > kMaxMessageBytes || native_shutdown::admission_blocked())
            return base::fail(kOnlySameMain);
        auto [proof, hash] = TRY(current(paths));
        if (request.parentId != proof->parent->id || request.parentHash != hash)
            return base::fail(kSelectedParentChanged);
        std::string child_id = base::uuid_v4();
        auto policy = TRY(proof->snapshot.bind_child(child_id, proof->parent->id, cloud(proof->model)));
        return Prepared{policy.allowed_tool_names(), std::move(hash), std::string(base::text::trim(request.task)),
                        std::move(child_id), std::move(proof)};
    }));
    auto summary = TRY(previews::R().inspect(nonce));
    return Json{{"nonce", nonce}, {"expiresInSeconds", 60}, {"summary", std::move(summary)}};
}

Result<NativeStartResponse> confirm_prepared(const platform::shell::App& app, std::string nonce) {
    // Finishes the registry item on every way out.
    native_browser_ui_approval::Done finish{previews::R(), nonce};
    types::StoragePaths paths = TRY(support::state::storage_paths());
    auto claimed = TRY(previews::R().claim(nonce));
    // From here on the preview is consumed, whatever happens.
    Prepared prepared = std::move(claimed.value);
    const ProofRef proof = prepared.proof;
    TRY(verify_context(paths, *proof));
    const std::filesystem::path folder = TRY(workspace(paths));
    auto documents = TRY(native_agent_attachments::Documents::validate({}));
    auto images = TRY(native_agent_image::ImageInput::validate(std::nullopt, proof->model));
    auto run = std::make_shared<NativeRun>(prepared.child_run_id, RunKind::worker);
    auto launch = std::make_shared<const ChildLaunch>(
        ChildLaunch{prepared.parent_hash, prepared.child_run_id, claimed.cancel, proof});
    TRY(launch->verify(paths));
    TRY(launch->policy(run->id, cloud(proof->model)));

    native_child_links::Link link;
    {
        auto active = ACTIVE.lock();
        if (!active) return base::fail(kNativeRegistryUnavailable);
        auto& slot = active->get();
        if (SETTINGS_BUSY.load() || native_shutdown::admission_blocked() || !slot || *slot != proof->parent)
            return base::fail(kStateChanged);
        if (TRY(native_child_links::parent_hash(*proof->parent)) != prepared.parent_hash)
            return base::fail(kStateChanged);
        TRY(launch->verify(paths));
        link = TRY(native_child_links::reserve(paths.root, proof->parent->id, prepared.parent_hash, run->id));
        // The slot holds the finished parent, which the child replaces. A
        // refusal here leaves the link: the parent then counts as claimed.
        TRY(native_agent_core::claim_native_run_slot(slot, run,
                                                     SETTINGS_BUSY.load() || native_shutdown::admission_blocked()));
    }

    WorkerInputs inputs;
    inputs.app = app;
    inputs.paths = paths;
    inputs.workspace = folder.string();
    inputs.run = run;
    inputs.origin.kind = OriginKind::child;
    inputs.origin.child_policy = [launch](std::string_view run_id, const std::optional<std::string>& cloud_model) {
        return launch->policy(run_id, cloud_model);
    };
    inputs.origin.verifier = [launch](const types::StoragePaths& p) { return launch->verify(p); };
    inputs.origin.description = launch->label();
    inputs.origin.close = [link](const types::StoragePaths& p, std::string_view status) {
        (void)native_child_links::finish(p.root, link, status);
    };
    inputs.message = prepared.task;
    inputs.attachments = std::move(documents);
    inputs.images = std::move(images);
    spawn_worker(std::move(inputs));
    return NativeStartResponse{run->id, folder.string()};
}

namespace {

constexpr std::uint8_t kChildOwner = 38;

Result<Json> prepare_command(ipc::Call& call) {
    const PrepareRequest& request = call.record<PrepareRequest>();
    try {
        types::StoragePaths paths = TRY(support::state::storage_paths());
        return prepare(request, paths);
    } catch (...) {
        return base::fail(kPreviewStopped);
    }
}

Result<Json> confirm_command(ipc::Call& call) {
    const auto& request = call.record<ipc::requests::Nonce>();
    try {
        auto started = TRY(confirm_prepared(call.app(), request.nonce));
        return ipc::ordered(base::json::to_compact(started));
    } catch (...) {
        return base::fail(kOutcomeUncertain);
    }
}

Result<Json> cancel_command(ipc::Call& call) {
    const auto& request = call.record<ipc::requests::Nonce>();
    auto status = TRY(previews::R().cancel(request.nonce));
    return Json{{"status", std::string(status)}};
}

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_child_prepare", ipc::Form::async, kChildOwner, main_page,
                  ipc::Params::record<PrepareRequest>(), prepare_command});
    commands.add({"native_child_confirm", ipc::Form::async, kChildOwner, main_page,
                  ipc::Params::record<ipc::requests::Nonce>(), confirm_command});
    commands.add({"native_child_cancel_preview", ipc::Form::async, kChildOwner, main_page,
                  ipc::Params::record<ipc::requests::Nonce>(), cancel_command});
});

// The worker records the provenance of every direct main run that starts.
const bool hooked = [] {
    update_launch_hooks([](LaunchHooks& hooks) {
        hooks.child_remember = [](const types::StoragePaths& paths, const RunRef& run,
                                  const native_global_policy::NativeRunPolicy& policy, std::string_view model) {
            (void)remember(paths, run, policy, model);
        };
        hooks.child_context = [](const types::StoragePaths& paths, const NativeRun& run, std::string_view model,
                                 std::string_view binding, std::string_view policy) {
            return verify_child_queue_context(paths, run, model, binding, policy);
        };
    });
    return true;
}();

}  // namespace

}  // namespace native_agent::child

namespace native_agent {

Result<Json> run_owned_tool_child(OwnedToolChild c) {
    TRY(workspace(c.paths));
    const auto start = base::mono_now();
    native_agent_core::ToolChildRun run;
    run.child = c.child;
    run.task = c.task;
    run.child_deadline = std::min(c.deadline, start + std::chrono::seconds(300));
    run.job_cancel = c.cancel;
    run.watched_stopped = [parent = c.parent] { return parent->cancel_requested.load(); };
    run.hooks = std::move(c.hooks);
    run.hooks.model = [c](const Json& messages, const std::atomic<bool>& cancel) -> Result<Json> {
        auto permit = TRY(c.parent_session->acquire(c.deadline, cancel));
        // The permit is returned on every way out, with `permit`.
        TRY(verify_child_queue_context(c.paths, *c.parent, c.model, c.binding, c.policy_fingerprint));
        native_agent_provider::InferenceRequest request;
        request.paths = c.paths;
        request.messages = messages.is_array() ? messages.get<std::vector<Json>>() : std::vector<Json>{};
        // The child's own cancel flag, shared with its record.
        request.cancel = std::shared_ptr<std::atomic<bool>>(c.child, &c.child->cancel_requested);
        (void)cancel;
        request.expected_model = c.model;
        request.expected_provider = c.binding;
        return native_agent_provider::infer_native_agent_with_expected_provider(std::move(request), *permit);
    };
    Result<std::string> outcome = native_agent_core::drive_tool_child(std::move(run));
    if (outcome && outcome->size() > 512) outcome = base::fail(std::string(child::kFinalTooLong));
    if (outcome) c.child->finish_with_outcome(*outcome, std::nullopt);
    else c.child->finish_with_outcome(std::nullopt, outcome.error());
    if (!outcome) return base::fail(outcome.error());
    return Json{{"type", "final"}, {"text", *outcome}};
}

}  // namespace native_agent
