// The provider fingerprint binds a run, schedule, workflow or approved
// observation to exactly one model and credential: any change of either makes
// the binding refuse instead of silently running against the new provider.


#include "base/digest.hpp"

#include "features/local_runtime/api/sorbel.hpp"
#include "platform/endpoints.hpp"
#include "features/providers/api/agent_provider.hpp"

namespace native_agent_provider {

std::string openai_chat_endpoint_or_default() {
    auto base = platform::endpoints::base_url(platform::endpoints::kOpenAi, platform::endpoints::kOpenAiDefault);
    return (base ? *base : std::string(platform::endpoints::kOpenAiDefault)) + "/v1/chat/completions";
}

std::string provider_identity(std::string_view model_id, const std::optional<std::string>& api_key,
                              bool experimental_gguf) {
    Json id = Json::object();  // members sorted by name
    id["credential"] = api_key ? Json(*api_key) : Json(nullptr);
    id["endpoint"] = api_key ? openai_chat_endpoint_or_default() : std::string("managed-loopback-only");
    id["experimentalGguf"] = experimental_gguf;
    id["model"] = std::string(model_id);
    if (model_id == "gemma4-e4b") {
        std::string npu = native_sorbel::backend::fingerprint();
        if (npu != "disabled") id["nativeNpu"] = npu;
    }
    id["version"] = 1;
    return id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string provider_fingerprint(std::string_view model_id, const std::optional<std::string>& api_key,
                                 bool experimental_gguf) {
    return base::sha256_hex(provider_identity(model_id, api_key, experimental_gguf));
}

base::Poisonable<std::optional<Json>>& last_gguf_call() {
    static base::Poisonable<std::optional<Json>> record;
    return record;
}

}  // namespace native_agent_provider
