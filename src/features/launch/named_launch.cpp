// Continuing a named session: the preparation, the confirmation and the route
// verification all derive the launch contract the same way (selected model,
// context selection, system prompt, budget, digest), so that all three agree
// for unchanged inputs and any change is seen at the next check.

#include "features/launch/api/named.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "core/quit/shutdown.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/browser/api/profile.hpp"
#include "features/checks/api/byte_budget.hpp"
#include "features/history/api/history_store.hpp"
#include "features/launch/api/run_start.hpp"
#include "features/launch/api/system_prompt.hpp"
#include "features/launch/api/workspace.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/providers/api/agent_image.hpp"
#include "features/providers/api/agent_provider.hpp"
#include "features/providers/api/agent_provider_budget.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent::named {

namespace ns = native_named_sessions;
using native_agent_core::NativeRun;

namespace {

std::optional<std::string> cloud(std::string_view model) {
    if (providers::catalog::is_openai_model_id(model)) return std::string(model);
    return std::nullopt;
}

Json epoch_json(const std::optional<ns::epoch::Epoch>& e) { return e ? e->to_json() : Json(nullptr); }

// Epoch presence and equality between the reviewed and the current selection.
bool same_epoch(const std::optional<ns::epoch::Epoch>& reviewed, const std::optional<ns::epoch::Epoch>& current) {
    if (current) return reviewed && *reviewed == *current;
    return !reviewed;
}

}  // namespace

namespace pending {
const native_browser_ui_approval::Registry<Prepared>& R() {
    static const native_browser_ui_approval::Registry<Prepared> slot{native_browser_ui_approval::SlotId::named_session};
    return slot;
}
}  // namespace pending

Json recipient(std::string_view model_id) {
    if (providers::catalog::is_openai_model_id(model_id))
        return Json{{"model", std::string(model_id)},
                    {"provider", "OpenAI API"},
                    {"endpoint", native_agent_provider::openai_chat_endpoint_or_default()}};
    return Json{{"model", std::string(model_id)}, {"provider", "local model (this device)"}};
}

Json Prepared::summary() const {
    return Json{{"sessionId", snapshot.session.id},
                {"label", snapshot.session.label},
                {"newRunId", new_run_id},
                {"previousRunId", snapshot.previousRun ? Json(*snapshot.previousRun) : Json(nullptr)},
                {"model", model},
                {"policyFingerprint", policy_fingerprint},
                {"systemPrompt", system_prompt},
                {"contextSelectionLocalOnly", context.report ? *context.report : Json(nullptr)},
                {"inputBudget", input_budget},
                {"modelRecipient", recipient(model)},
                {"message", message},
                {"history", context.history},
                {"historyHash", history_hash},
                {"warning", kPreviewWarning}};
}

Result<std::pair<std::string, std::string>> selected(const types::StoragePaths& paths) {
    auto state = TRY(providers::catalog::build_model_state(paths));
    std::optional<std::string> key;
    if (providers::catalog::is_openai_model_id(state.active_model_id)) {
        key = TRY(support::state::resolve_api_key(paths));
        if (!key) return base::fail(kCredentialUnavailable);
    }
    std::string fingerprint = native_agent_provider::provider_fingerprint(state.active_model_id, key, false);
    return std::make_pair(state.active_model_id, std::move(fingerprint));
}

Result<ContextSelection> selected_context(const types::StoragePaths& paths, const std::optional<std::string>& previous,
                                          const std::vector<std::string>& session_runs, bool recent_given,
                                          std::uint8_t recent) {
    // The key is read only so that its text is scrubbed from the history.
    const std::optional<std::string> key = TRY(support::state::resolve_api_key(paths));
    ContextSelection out;
    if (recent_given) {
        Json source = TRY(native_agent_history::named_epoch_source(paths.root, key));
        auto selection = TRY(ns::epoch::select(session_runs, source, recent));
        TRY(native_agent_core::validate_conversation_context(Json(selection.messages)));
        out.history = std::move(selection.messages);
        out.epoch = std::move(selection.epoch);
        out.report = std::move(selection.review);
        return out;
    }
    if (previous)
        out.history = TRY(native_agent_history::continuation(paths.root, previous, key,
                                                             native_agent_provider::history_byte_budget(paths)));
    return out;
}

Result<Json> budget(const types::StoragePaths& paths, std::string_view system_prompt, const std::vector<Json>& history,
                    std::string_view message) {
    const std::optional<std::size_t> limit = TRY(native_agent_provider::native_agent_input_byte_budget(paths));
    return budget_within(limit, system_prompt, history, message);
}

Result<Json> budget_within(std::optional<std::size_t> limit, std::string_view system_prompt,
                           const std::vector<Json>& history, std::string_view message) {
    Json messages = Json::array();
    messages.push_back(Json{{"role", "system"}, {"content", std::string(system_prompt)}});
    for (const auto& m : history) messages.push_back(m);
    messages.push_back(Json{{"role", "user"}, {"content", std::string(message)}});
    const std::uint64_t charge = TRY(native_agent_core::message_byte_charge(messages));
    if (limit && charge > *limit)
        return base::fail("Exact system/history/new-message input uses " + std::to_string(charge) +
                          " bytes, over current " + std::to_string(*limit) +
                          "-byte budget; explicitly choose less context or shorten the new message. Nothing truncated.");
    return Json{{"exactInitialMessageByteCharge", charge},
                {"currentInputByteLimit", limit ? Json(*limit) : Json(nullptr)},
                {"retainedHistoryMaxExchanges", 8},
                {"retainedHistoryMaxByteCharge", 65536},
                {"notice", kBudgetNotice}};
}

Result<std::string> system(const types::StoragePaths& paths, std::string_view model_id) {
    // The prompt names no folder; the run's workspace must exist all the same.
    TRY(workspace(paths));
    auto browser = native_agent_browser::native_browser_profile(paths);
    const std::string browser_text = browser ? *browser : std::string(kNoBrowser);
    auto policy = native_global_policy::NativeRunPolicy::load_for_actor(paths.root.string(), "named-preview",
                                                                       cloud(model_id), nullptr, std::nullopt);
    std::string prompt = compose_native_system_prompt(browser_text, std::nullopt, std::nullopt, !policy.has_value());
    prompt += "\n";
    prompt += kSessionRule;
    return prompt;
}

namespace contract {

Result<std::string> digest(const std::vector<Json>& history) {
    std::string text;
    try {
        text = Json(history).dump();
    } catch (...) {
        return base::fail(kCannotEncode);
    }
    return base::sha256_hex(text);
}

Status verify(std::string_view model, std::string_view provider, std::string_view system_prompt,
              std::string_view history_hash, std::string_view current_model, std::string_view current_provider,
              std::string_view current_system, const std::vector<Json>& current_history) {
    if (model != current_model || provider != current_provider || system_prompt != current_system)
        return base::fail(kContractChanged);
    const std::string current_hash = TRY(digest(current_history));
    if (current_hash != history_hash) return base::fail(kContractChanged);
    return base::ok();
}

}  // namespace contract

Json RouteLaunch::label() const {
    return Json{{"channel", "named-session"},
                {"sessionId", claim.sessionId},
                {"contextEpoch", epoch_json(contextEpoch)},
                {"warning", kRouteWarning}};
}

Status RouteLaunch::verify(const types::StoragePaths& paths) const {
    if (native_shutdown::admission_blocked()) return base::fail(kAdmission);
    // Compared as paths, component by component.
    if (paths.root != root || (cancelled && cancelled->load()))
        return base::fail(kAuthorityGone);
    TRY(ns::verify_claim(paths.root, claim));
    const std::string policy = TRY(native_global_policy::review_fingerprint(paths.root.string()));
    if (policy != policyFingerprint) return base::fail(kRoutePolicyChanged);
    auto [current_model, current_provider] = TRY(selected(paths));
    auto context = TRY(selected_context(paths, previousRunId, sessionRuns, contextEpoch.has_value(), recentExchanges));
    if (!same_epoch(contextEpoch, context.epoch)) return base::fail(kRouteSelectionChanged);
    auto current_budget = budget(paths, systemPrompt, context.history, message);
    if (!current_budget || *current_budget != inputBudget) return base::fail(kRouteSelectionChanged);
    const std::string current_system = TRY(system(paths, model));
    return contract::verify(model, providerFingerprint, systemPrompt, historyHash, current_model, current_provider,
                            current_system, context.history);
}

RouteLaunch route_for(const std::filesystem::path& root, const Prepared& p, ns::Claim claim,
                      native_browser_ui_approval::CancelFlag cancelled) {
    return RouteLaunch{root,
                       std::move(claim),
                       p.history_hash,
                       p.system_prompt,
                       p.policy_fingerprint,
                       p.model,
                       p.provider_fingerprint,
                       p.snapshot.runIds,
                       p.message,
                       p.snapshot.previousRun,
                       p.context.epoch,
                       p.recent,
                       p.input_budget,
                       std::move(cancelled)};
}

Result<Json> prepare(const Send& request, const types::StoragePaths& paths) {
    auto nonce = TRY(pending::R().prepare_admitted([&]() -> Result<Prepared> {
        // Cleared when the preparation ends, on every path.
        SettingsGuard guard = TRY(begin_settings());
        if (base::text::trim(request.message).empty() || request.message.size() > kMaxMessageBytes)
            return base::fail(kMessageSize);
        Prepared p;
        p.snapshot = TRY(ns::load(paths.root, request.sessionId));
        // A full session is not unresolved: its claim refuses it later.
        if (p.snapshot.blocked && p.snapshot.status != "capacity_reached") return base::fail(kUnresolved);
        auto [model, provider] = TRY(selected(paths));
        if (model != p.snapshot.session.model || provider != p.snapshot.session.providerBinding)
            return base::fail(kModelMismatch);
        p.model = std::move(model);
        p.provider_fingerprint = std::move(provider);
        p.message = request.message;
        p.recent_given = request.recentExchanges.has_value();
        p.recent = request.recentExchanges.value_or(0);
        p.context = TRY(selected_context(paths, p.snapshot.previousRun, p.snapshot.runIds, p.recent_given, p.recent));
        p.history_hash = TRY(contract::digest(p.context.history));
        p.system_prompt = TRY(system(paths, p.model));
        p.input_budget = TRY(budget(paths, p.system_prompt, p.context.history, p.message));
        p.policy_fingerprint = TRY(native_global_policy::review_fingerprint(paths.root.string()));
        p.new_run_id = base::uuid_v4();
        return p;
    }));
    auto summary = TRY(pending::R().inspect(nonce));
    return Json{{"nonce", nonce}, {"expiresInSeconds", 60}, {"summary", std::move(summary)}};
}

Result<NativeStartResponse> launch(const platform::shell::App& app, std::string nonce) {
    // Finishes the registry item on every way out.
    native_browser_ui_approval::Done done{pending::R(), nonce};
    types::StoragePaths paths = TRY(support::state::storage_paths());
    auto claimed = TRY(pending::R().claim_admitted(nonce));
    // From here on the preview is consumed, whatever happens.
    const Prepared p = std::move(claimed.value);
    if (native_shutdown::admission_blocked()) return base::fail(kAdmission);
    const std::filesystem::path folder = TRY(workspace(paths));
    auto documents = TRY(native_agent_attachments::Documents::validate({}));
    auto images = TRY(native_agent_image::ImageInput::validate(std::nullopt, p.model));
    auto run = std::make_shared<NativeRun>(p.new_run_id, RunKind::main);

    ns::Claim claim;
    {
        auto active = TRY(ACTIVE.lock_or(kRegistryUnavailable));
        auto& slot = active.get();
        if (SETTINGS_BUSY.load() || native_shutdown::admission_blocked() || (slot && !(*slot)->finished.load()) ||
            claimed.cancel->load())
            return base::fail(kOwned);
        const std::string policy = TRY(native_global_policy::review_fingerprint(paths.root.string()));
        if (policy != p.policy_fingerprint) return base::fail(kPolicyChanged);
        auto [current_model, current_provider] = TRY(selected(paths));
        auto context = TRY(selected_context(paths, p.snapshot.previousRun, p.snapshot.runIds,
                                            p.context.epoch.has_value(), p.recent));
        if (!same_epoch(p.context.epoch, context.epoch)) return base::fail(kSelectionChanged);
        auto current_budget = TRY(budget(paths, p.system_prompt, context.history, p.message));
        if (current_budget != p.input_budget) return base::fail(kSelectionChanged);
        const std::string current_system = TRY(system(paths, p.model));
        TRY(contract::verify(p.model, p.provider_fingerprint, p.system_prompt, p.history_hash, current_model,
                             current_provider, current_system, context.history));
        claim = TRY(ns::reserve_epoch(paths.root, p.snapshot.session.id, p.snapshot.fingerprint, p.new_run_id,
                                      p.history_hash, p.context.epoch));
        TRY(native_agent_core::claim_native_run_slot(slot, run, false));
    }

    auto route = std::make_shared<const RouteLaunch>(route_for(paths.root, p, std::move(claim), claimed.cancel));
    WorkerInputs inputs;
    inputs.app = app;
    inputs.paths = paths;
    inputs.workspace = folder.string();
    inputs.run = run;
    inputs.origin.kind = OriginKind::named_session;
    inputs.origin.route_prompt = p.system_prompt;
    inputs.origin.verifier = [route](const types::StoragePaths& current) { return route->verify(current); };
    inputs.origin.description = route->label();
    inputs.origin.close = [route](const types::StoragePaths& current, std::string_view status) {
        (void)ns::finish(current.root, route->claim, status);
    };
    inputs.message = p.message;
    inputs.previous_run_id = p.snapshot.previousRun;
    inputs.history = p.context.history;
    inputs.attachments = std::move(documents);
    inputs.images = std::move(images);
    spawn_worker(std::move(inputs));
    return NativeStartResponse{run->id, folder.string()};
}

namespace {

constexpr std::uint8_t kSessionsOwner = 33;

Result<Json> prepare_command(ipc::Call& call) {
    const Send& request = call.record<Send>();
    if (native_shutdown::admission_blocked()) return base::fail(kAdmission);
    try {
        types::StoragePaths paths = TRY(support::state::storage_paths());
        return prepare(request, paths);
    } catch (...) {
        return base::fail(kPreviewStopped);
    }
}

Result<Json> confirm_command(ipc::Call& call) {
    const auto& request = call.record<ipc::requests::Nonce>();
    if (native_shutdown::admission_blocked()) return base::fail(kAdmission);
    try {
        auto started = TRY(launch(call.app(), request.nonce));
        return ipc::ordered(base::json::to_compact(started));
    } catch (...) {
        return base::fail(kOutcomeUncertain);
    }
}

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_named_session_prepare", ipc::Form::async, kSessionsOwner, main_page,
                  ipc::Params::record<Send>(), prepare_command});
    commands.add({"native_named_session_confirm", ipc::Form::async, kSessionsOwner, main_page,
                  ipc::Params::record<ipc::requests::Nonce>(), confirm_command});
});

}  // namespace

}  // namespace native_agent::named
