// The model and key settings commands beside the model selection: saving the
// cloud-model API key after a check against the provider's model list, the
// experimental GGUF and Windows Vulkan back-end choices, and the local model
// installation's status and cancel. Each runs after the main-page check (the
// row's caller rule); the ones that change settings hold the settings guard
// for their whole length.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "core/state/managed_state.hpp"
#include "core/vault/state.hpp"
#include "features/launch/api/agent_select_model.hpp"
#include "features/local_runtime/api/local_model.hpp"
#include "features/local_runtime/api/model_install.hpp"
#include "features/providers/api/agent_settings.hpp"
#include "features/telegram/api/remote.hpp"
#include "platform/endpoints.hpp"
#include "platform/http/client.hpp"

namespace native_agent_select_model {

struct NativeKeyRequest {
    std::string api_key;
};
TAVLINOR_RECORD(NativeKeyRequest, json::field("apiKey", &Self::api_key));

struct NativeExperimentalGgufRequest {
    bool enabled = false;
    std::optional<std::string> model_id;
};
TAVLINOR_RECORD(NativeExperimentalGgufRequest, json::field("enabled", &Self::enabled),
                json::field("modelId", &Self::model_id, json::kDefault));

struct NativeVulkanRequest {
    bool enabled = false;
};
TAVLINOR_RECORD(NativeVulkanRequest, json::field("enabled", &Self::enabled));

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidKey = "Enter a nonempty valid OpenAI API key. Existing key was not changed.";
constexpr std::string_view kNoClient = "Cannot create key verification client.";
constexpr std::string_view kCheckFailed = "OpenAI key verification failed or timed out. Existing key was not changed.";
constexpr std::string_view kKeyReady = "OpenAI API key is configured.";
constexpr std::string_view kVulkanUncertain =
    "Previous Vulkan runtime exit is unconfirmed. Inspect the previous process; backend changes/new local runs are "
    "blocked for this app session.";
constexpr std::string_view kVulkanUnsupported = "Vulkan option requires native-only Windows x64; ARM64 is unsupported";
constexpr std::string_view kDefaultGgufModel = "gemma4-e4b";
constexpr std::size_t kMaxKeyBytes = 8192;
constexpr std::uint8_t kOwner = 12;  // run launch and ownership

std::string http_status_text(long status) {
    return "OpenAI key verification returned HTTP " + std::to_string(status) + ". Existing key was not changed.";
}

// 1 to 8192 bytes, no control character (U+0000..U+001F, U+007F..U+009F).
bool acceptable_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyBytes) return false;
    for (std::size_t i = 0; i < key.size();) {
        const auto d = base::utf8::decode(key, i);
        if (!d.ok) return false;
        if (d.code < 0x20 || (d.code >= 0x7F && d.code <= 0x9F)) return false;
        i += d.length;
    }
    return true;
}

// One GET of the models list with the key as a bearer token: the status when
// an answer's head arrived. The body is never read.
Result<std::optional<long>> check_key(std::string_view key) {
    auto base_url = platform::endpoints::base_url(platform::endpoints::kOpenAi, platform::endpoints::kOpenAiDefault);
    if (!base_url) return base::fail(std::string(kNoClient));
    platform::http::Request request;
    request.url = *base_url + "/v1/models";
    request.method = "GET";
    request.headers.push_back("Authorization: Bearer " + std::string(key));
    request.connect_timeout = std::chrono::seconds(5);
    request.total_timeout = std::chrono::seconds(15);
    request.follow_redirects = false;
    request.max_response_bytes = 0;
    std::optional<long> status;
    platform::http::Handlers handlers;
    handlers.on_head = [&status](const platform::http::Head& head) -> Status {
        status = head.status;
        return base::fail(std::string("head received"));  // ends the transfer before any body byte
    };
    auto outcome = platform::http::perform(request, handlers);
    if (status) return status;
    if (outcome) return std::optional<long>(outcome->status);
    if (outcome.error().kind == platform::http::Failure::setup || outcome.error().kind == platform::http::Failure::bad_pin)
        return base::fail(std::string(kNoClient));
    return std::optional<long>();
}

}  // namespace

Result<Json> save_api_key(std::string_view given) {
    auto settings = TRY(native_agent::begin_settings());
    auto credential = TRY(CredentialFlag::take());
    TRY(native_telegram_pair_commands::disable_remote());
    auto paths = TRY(support::state::storage_paths());
    const std::string_view key = base::text::trim(given);
    if (!acceptable_key(key)) return base::fail(std::string(kInvalidKey));
    auto status = TRY(check_key(key));
    if (!status) return base::fail(std::string(kCheckFailed));
    if (*status < 200 || *status > 299) return base::fail(http_status_text(*status));
    TRY(support::state::save_openai_api_key_state(paths, key, "ready", kKeyReady));
    return native_agent_settings::native_provider_status(paths);
}

Result<Json> select_experimental_gguf(bool enabled, const std::optional<std::string>& model_id) {
    auto settings = TRY(native_agent::begin_settings());
    auto paths = TRY(support::state::storage_paths());
    TRY(native_mac_gguf::select_for_model(paths, model_id ? *model_id : std::string(kDefaultGgufModel), enabled));
    return native_agent_settings::native_provider_status(paths);
}

Result<Json> select_windows_vulkan(types::LocalRuntimeState& state) {
    auto settings = TRY(native_agent::begin_settings());
    auto paths = TRY(support::state::storage_paths());
    TRY(support::local_model::stop_local_runtime_process_impl(paths, state, /*backend_switch*/ true));
    if (native_windows_vulkan::EXIT_UNCERTAIN.load()) return base::fail(std::string(kVulkanUncertain));
    return base::fail(std::string(kVulkanUnsupported));
}

namespace {

types::LocalRuntimeState& runtime_state(const ipc::Call& call) {
    return call.app().state<types::LocalRuntimeState>();
}

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_agent_save_api_key", ipc::Form::async, kOwner, main_page,
                  ipc::Params::record<NativeKeyRequest>(),
                  [](ipc::Call& call) { return save_api_key(call.record<NativeKeyRequest>().api_key); }});
    commands.add({"native_agent_select_experimental_gguf", ipc::Form::sync, kOwner, main_page,
                  ipc::Params::record<NativeExperimentalGgufRequest>(), [](ipc::Call& call) {
                      const auto& r = call.record<NativeExperimentalGgufRequest>();
                      return select_experimental_gguf(r.enabled, r.model_id);
                  }});
    commands.add({"native_agent_select_windows_vulkan", ipc::Form::sync, kOwner, main_page,
                  ipc::Params::record<NativeVulkanRequest>(),
                  [](ipc::Call& call) { return select_windows_vulkan(runtime_state(call)); }});
    commands.add({"native_agent_model_install_status", ipc::Form::sync, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call& call) {
                      return native_model_install::native_model_install_status(runtime_state(call));
                  }});
    commands.add({"native_agent_cancel_model_install", ipc::Form::sync, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call& call) {
                      return native_model_install::native_model_install_cancel(runtime_state(call));
                  }});
});

}  // namespace

}  // namespace native_agent_select_model
