#include "features/providers/api/agent_provider_infer.hpp"

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "features/local_runtime/api/coder.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"
#include "features/local_runtime/api/warm_idle.hpp"
#include "platform/endpoints.hpp"
#include "features/providers/api/catalog.hpp"
#include "core/vault/state.hpp"

namespace native_agent_provider {

namespace {

constexpr const char* kModelDiffers = "Selected model differs from the host run policy; no model request was sent";
constexpr const char* kNotSelectable =
    "Selected local model no longer meets this device's support policy. Pro requires 16 GiB RAM; Mac additionally "
    "requires M2+ or M1 Pro/Max/Ultra; Windows requires a verified supported CPU family. CPU tier labels do not "
    "guarantee M2-equivalent speed, especially older mobile i5 chips. Unknown CPU identification is unavailable; "
    "select Standard. No model request was sent.";
constexpr const char* kLocalProviderChanged = "Scheduled provider configuration changed; no model request was sent";
constexpr const char* kNpuStandardOnly =
    "Selected NPU backend supports Standard E4B text only. Explicitly disable NPU before using Pro; no fallback "
    "occurred";
constexpr const char* kNpuBuild = "Native ARM64 NPU build required";
constexpr const char* kNpuUnavailable = "Windows NPU unavailable";
constexpr const char* kLocalPng = "Local PNG is unsupported on this backend; no API fallback occurred";
constexpr const char* kNeedsLocalRuntime = "Local models need an Apple Silicon Mac or Windows.";
constexpr const char* kKeyMissing = "Saved OpenAI API key is missing.";
constexpr const char* kCloudProviderChanged = "Scheduled API credential/provider changed; no request was sent";
constexpr const char* kUnsupported =
    "Selected provider is unsupported by the native agent; no legacy fallback was used.";
constexpr const char* kHelperTextOnly = "Helper Macs read text only.";
constexpr const char* kCoderTextOnly = "The coding model reads text only.";
constexpr const char* kObservationUnchecked = "Screen observation check unavailable; no model request was sent";

constexpr std::size_t kHelperBudget = 26624;
constexpr std::size_t kCoderBudget = 30720;
constexpr std::size_t kSmallBudget = 5632;
constexpr std::size_t kTextServerBudget = 26624;

std::mutex g_observation_mutex;
ObservationCheck g_observation_check;

bool all_text(const std::vector<Json>& messages) {
    for (const auto& m : messages)
        if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) return false;
    return true;
}

bool any_array(const std::vector<Json>& messages) {
    for (const auto& m : messages)
        if (m.is_object() && m.contains("content") && m["content"].is_array()) return true;
    return false;
}

Status scope_and_observation(const InferenceRequest& r, std::string_view model_id) {
    if (r.scope_boundary) TRY(r.scope_boundary());
    if (!r.observation_deadline) return {};
    ObservationCheck check;
    {
        std::lock_guard lock(g_observation_mutex);
        check = g_observation_check;
    }
    if (!check) return base::fail(kObservationUnchecked);
    return check(r.paths, model_id, r.expected_provider, *r.observation_deadline, r.cancel);
}

std::string loopback_url(std::uint16_t port) {
    return "https://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
}

Result<Json> helper_call(const InferenceRequest& r, const HelperLane& lane) {
    if (!all_text(r.messages)) return base::fail(kHelperTextOnly);
    TRY(validate_messages_inner(r.messages, false));
    TRY(validate_text_bytes(r.messages, kHelperBudget));
    if (r.scope_boundary) TRY(r.scope_boundary());
    CallParams p;
    p.endpoint = loopback_url(lane.port);
    p.model = "gemma4-e4b";
    p.messages = r.messages;
    p.server_key = lane.key;
    p.pinned_der = lane.certificate;
    p.cancel = r.cancel;
    p.loopback = true;
    return complete_native_transport(std::move(p));
}

long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

Result<Json> local_text_call(const InferenceRequest& r, NativeProviderSession& session, const std::string& model_id) {
    TRY(validate_messages_inner(r.messages, false));
    TRY(validate_text_bytes(r.messages, kTextServerBudget));
    auto start = std::chrono::steady_clock::now();
    if (session.delta_sink) session.delta_sink(kWarmingSentinel);
    auto slot_lock = TRY(native_mac_gguf::acquire_text_slot(session.text_slot));
    auto text = TRY(native_mac_gguf::text_server(r.paths.root, r.installing, model_id, r.cancel, r.profile));
    native_mac_gguf::SlotEndpoint endpoint;
    {
        auto server = text.server->lock();
        if (!server) return base::fail(native_mac_gguf::kStateUnavailable);
        endpoint = TRY((**server)->endpoint_for_slot(session.text_slot, r.cancel));
    }
    long long ready_ms = ms_since(start);
    TRY(scope_and_observation(r, model_id));

    std::optional<long long> first_token_ms;
    CallParams p;
    p.endpoint = loopback_url(endpoint.port);
    p.model = model_id;
    p.messages = r.messages;
    p.server_key = endpoint.key;
    p.pinned_der = endpoint.certificate;
    p.cancel = r.cancel;
    p.slot = session.text_slot;
    p.loopback = true;
    if (session.delta_sink) {
        p.delta_sink = [&](const std::string& t) {
            if (!t.empty() && !first_token_ms) first_token_ms = ms_since(start);
            session.delta_sink(t);
        };
    }
    auto result = complete_native_slot(p);
    if (session.delta_sink) {
        Json record = Json::object();
        record["callMs"] = ms_since(start);
        record["firstTokenMs"] = first_token_ms ? Json(*first_token_ms) : Json(nullptr);
        record["modelId"] = model_id;
        record["ok"] = result.has_value();
        record["readyMs"] = ready_ms;
        record["slot"] = session.text_slot;
        record["warmServer"] = text.warm;
        std::string line = record.dump();
        std::fprintf(stderr, "[tavlinor][gguf] %s\n", line.c_str());
        if (auto guard = last_gguf_call().lock()) **guard = std::move(record);
    }
    return result;
}

// Whether the coding model could not be obtained for a big-model session
// (the selection then runs once more past the coding model).
struct CoderOutcome {
    std::optional<Result<Json>> result;
    bool retry_without_coder = false;
};

CoderOutcome coding_call(const InferenceRequest& r, NativeProviderSession& session) {
    if (!all_text(r.messages)) return {Result<Json>(base::fail(kCoderTextOnly)), false};
    if (auto v = validate_messages_inner(r.messages, false); !v) return {Result<Json>(base::fail(v.error())), false};
    if (auto v = validate_text_bytes(r.messages, kCoderBudget); !v) return {Result<Json>(base::fail(v.error())), false};
    auto endpoint = native_coder::endpoint(r.paths.root, r.cancel, {}, r.profile);
    if (!endpoint) {
        if (session.big_model) {
            big_failed().store(true);
            // Cleared 60 s later by the shared timer, not by a thread of its own per failure.
            (void)base::call_after(std::chrono::seconds(60), [] { big_failed().store(false); });
            return {std::nullopt, true};
        }
        return {Result<Json>(base::fail(endpoint.error())), false};
    }
    if (r.scope_boundary)
        if (auto s = r.scope_boundary(); !s) return {Result<Json>(base::fail(s.error())), false};
    CallParams p;
    p.endpoint = loopback_url(endpoint->port);
    p.model = "dazire-27d";
    p.messages = r.messages;
    p.server_key = endpoint->key;
    p.pinned_der = endpoint->certificate;
    p.cancel = r.cancel;
    p.slot = session.coding_slot;
    p.loopback = true;
    return {complete_native_slot(p), false};
}

Result<Json> cloud_call(const InferenceRequest& r, const std::string& model_id) {
    auto key = TRY(support::state::resolve_api_key(r.paths));
    if (!key) return base::fail(kKeyMissing);
    if (r.expected_provider && *r.expected_provider != bound_provider_fingerprint(model_id, *key, r.profile))
        return base::fail(kCloudProviderChanged);
    TRY(scope_and_observation(r, model_id));
    auto base_url = TRY(platform::endpoints::base_url(platform::endpoints::kOpenAi, platform::endpoints::kOpenAiDefault));
    return complete_native(base_url + "/v1/chat/completions", model_id, r.messages, r.cancel, *key);
}

// One pass of the selection. Empty when the coding model could not be
// obtained for a big-model session: the caller runs the selection once more
// with `past_coder` set, so the second pass never reaches the coding model
// again whatever the failure mark holds by then (another call's timer may
// have cleared it in between).
std::optional<Result<Json>> select_once(const InferenceRequest& r, NativeProviderSession& session, bool past_coder) {
    if (session.helper_lane) return helper_call(r, *session.helper_lane);
    auto state = TRY(providers::catalog::build_model_state(r.paths));
    const std::string& id = state.active_model_id;
    if (r.expected_model && *r.expected_model != id) return base::fail(kModelDiffers);
    if (providers::catalog::is_local_model_id(id)) {
        TRY(native_runtime_cleanup::require_confirmed());
        if (!providers::catalog::local_model_selectable(id)) return base::fail(kNotSelectable);
        const bool big_fell_back = session.big_model && (past_coder || big_failed().load());
        if (session.coding_model && !big_fell_back) {
            auto outcome = coding_call(r, session);
            if (outcome.retry_without_coder) return std::nullopt;
            return std::move(*outcome.result);
        }
        if (r.expected_provider &&
            *r.expected_provider != bound_provider_fingerprint(id, std::nullopt, r.profile))
            return base::fail(kLocalProviderChanged);
        bool npu = TRY(native_sorbel::backend::selected());
        if (npu) {
            if (id != "gemma4-e4b") return base::fail(kNpuStandardOnly);
            TRY(validate_messages_inner(r.messages, false));
            TRY(validate_text_bytes(r.messages, kSmallBudget));
            if (!session.npu_session) {
                session.vision_server.reset();
                session.mlx_vision_server.reset();
                session.npu_session = native_sorbel::backend::take_parked();
                if (!session.npu_session) return base::fail(kNpuBuild);
            }
            TRY(scope_and_observation(r, id));
            return base::fail(kNpuUnavailable);
        }
        session.npu_session.reset();  // released, not parked
        if (any_array(r.messages)) return base::fail(kLocalPng);
        if (session.vision_server) {
            TRY(validate_messages_inner(r.messages, false));
            TRY(validate_text_bytes(r.messages, kSmallBudget));
            TRY(session.vision_server->check_alive(r.cancel));
            TRY(scope_and_observation(r, id));
            return complete_native_pinned(loopback_url(session.vision_server->port()), id, r.messages, r.cancel,
                                          std::nullopt, session.vision_server->key(),
                                          session.vision_server->certificate());
        }
        if (platform::offers_local_text_runtime(r.profile)) return local_text_call(r, session, id);
        return base::fail(kNeedsLocalRuntime);
    }
    if (providers::catalog::is_openai_model_id(id)) return cloud_call(r, id);
    return base::fail(kUnsupported);
}

}  // namespace

NativeProviderSession::~NativeProviderSession() {
    if (npu_session) native_sorbel::backend::park(std::move(*npu_session));
    if (mlx_vision_server) native_mac_vision::park(std::move(*mlx_vision_server));
}

bool binding_experimental_gguf(std::string_view model_id, platform::Profile profile) {
    return providers::catalog::is_local_model_id(model_id) && platform::offers_local_text_runtime(profile);
}

std::string bound_provider_fingerprint(std::string_view model_id, const std::optional<std::string>& api_key,
                                       platform::Profile profile) {
    bool cloud = providers::catalog::is_openai_model_id(model_id);
    return provider_fingerprint(model_id, cloud ? api_key : std::nullopt, binding_experimental_gguf(model_id, profile));
}

void set_observation_check(ObservationCheck check) {
    std::lock_guard lock(g_observation_mutex);
    g_observation_check = std::move(check);
}

std::atomic<bool>& big_failed() {
    static std::atomic<bool> flag{false};
    return flag;
}

Result<Json> infer_native_agent_selected(const InferenceRequest& request, NativeProviderSession& session) {
    if (auto result = select_once(request, session, false)) return std::move(*result);
    return std::move(*select_once(request, session, true));  // the second pass never asks to retry
}

Result<Json> infer_native_agent_with_scope_boundary(const InferenceRequest& request, NativeProviderSession& session) {
    auto busy = native_warm_idle::busy();
    return infer_native_agent_selected(request, session);
}

Result<Json> infer_native_agent_with_expected_provider(InferenceRequest request, NativeProviderSession& session) {
    request.observation_deadline.reset();
    request.scope_boundary = nullptr;
    return infer_native_agent_selected(request, session);
}

}  // namespace native_agent_provider
