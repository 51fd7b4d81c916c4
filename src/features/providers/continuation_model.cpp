#include "features/providers/api/continuation_model.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/sha.h>

#include "features/desktop_controls/api/desktop_review.hpp"
#include "features/desktop_pointer/api/visual_proposal.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/providers/api/agent_provider_infer.hpp"
#include "core/vault/state.hpp"

namespace native_continuation_model {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {
constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr std::size_t kMaxBase64 = 36'700'160;

std::string hex(const unsigned char* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::optional<std::uint32_t> side(const json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    const auto n = v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 20))
                                          : v.get<std::int64_t>();
    if (n < 1 || n > 8192) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

const json& member(const json& v, const char* key) {
    static const json null_value;
    if (!v.is_object()) return null_value;
    auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}
}  // namespace

Result<std::optional<Pending>> Pending::prepare(std::string_view run_id, std::string_view model_id,
                                                std::string_view provider_fingerprint, bool local_model,
                                                const json& observation,
                                                const std::optional<native_agent_image::ImageInput>& input,
                                                base::MonoTime deadline, const RunGate& gate,
                                                native_agent_core::NativeRun& run) {
    TRY(gate());
    if (run_id.empty() || provider_fingerprint.empty()) return base::fail("Exact current run/provider required");
    const base::MonoTime review_deadline = std::min(base::mono_now() + 60s, deadline);

    const json& url = member(observation, "dataUrl");
    if (!url.is_string()) return base::fail("Exact host PNG required");
    const auto& url_text = url.get_ref<const std::string&>();
    if (url_text.size() < 22 || !url_text.starts_with(kPngPrefix) || url_text.size() - kPngPrefix.size() > kMaxBase64)
        return base::fail("Exact host PNG required");
    auto png = native_agent_provider::decode_base64_strict(std::string_view(url_text).substr(kPngPrefix.size()));
    if (!png) return base::fail("Invalid host PNG");
    auto width = side(member(observation, "width"));
    if (!width) return base::fail("Invalid width");
    auto height = side(member(observation, "height"));
    if (!height) return base::fail("Invalid height");

    auto framed = TRY(native_visual_proposal::frame(*png, *width, *height));
    auto images = TRY(native_agent_image::ImageInput::with_observation(input, framed.data_url, model_id, local_model));

    if (images.images.empty()) return base::fail("Missing final PNG");
    const std::string& last = images.images.back();
    if (last.size() < 22 || !last.starts_with(kPngPrefix)) return base::fail("Missing final PNG");
    auto final_png = native_agent_provider::decode_base64_strict(std::string_view(last).substr(kPngPrefix.size()));
    if (!final_png) return base::fail("Invalid final PNG");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(final_png->data()), final_png->size(), digest);

    json review = json::object();
    review["semanticAction"] = "transmit_continuation";
    review["localOnly"] = true;
    review["dataUrl"] = last;
    review["width"] = framed.width;
    review["height"] = framed.height;
    review["sha256"] = hex(digest, sizeof digest);
    review["model"] = model_id;
    review["destination"] = "OpenAI " + native_agent_provider::openai_chat_endpoint_or_default();
    review["paid"] = true;
    review["oneInferenceOnly"] = true;
    review["existingImagesPreserved"] = true;
    review["warning"] = kWarning;

    const bool approved = TRY(native_agent_core::review_semantic_action(run, std::move(review), review_deadline));
    TRY(gate());
    if (!approved) return std::optional<Pending>{};
    const auto now = base::mono_now();
    if (now >= review_deadline) return base::fail("Screenshot transmission review expired; no retry");
    return std::optional<Pending>(Pending{std::string(run_id), std::string(model_id), std::string(provider_fingerprint),
                                          std::move(images), std::min(now + 10s, review_deadline)});
}

Status Pending::verify(std::string_view run, std::string_view model, std::string_view fingerprint) const {
    if (run != run_id || model != model_id || fingerprint != provider_fingerprint || base::mono_now() >= expires_at)
        return base::fail("Approved observation expired or run/provider changed; no image retry");
    return base::ok();
}

Status Pending::verify_binding(std::string_view run, std::string_view model, std::string_view fingerprint) const {
    if (run != run_id || model != model_id || fingerprint != provider_fingerprint)
        return base::fail("Observation provider changed after possible transmission; stop without retry");
    return base::ok();
}

Result<std::vector<json>> Pending::apply(std::vector<json> messages, std::size_t position, std::string_view run,
                                         std::string_view model, std::string_view fingerprint) const {
    TRY(verify(run, model, fingerprint));
    if (position >= messages.size() || member(messages[position], "role") != "user")
        return base::fail("Exact original user turn required");
    json& content = messages[position]["content"];
    if (!content.is_string()) return base::fail("Original user text required");
    content = content.get<std::string>() + std::string(kExplanation);
    std::size_t total = 0;
    for (const auto& message : messages) {
        const json& text = member(message, "content");
        if (!text.is_string()) return base::fail("Observation cannot replace multipart history");
        total += text.get_ref<const std::string&>().size() + 64;
    }
    if (total > kTextBudget)
        return base::fail("Observation explanation plus preserved messages exceed5632 text budget; nothing trimmed or sent");
    return native_agent_image::ImageInput::for_provider(images, std::move(messages), position, model);
}

void install_observation_check() {
    native_agent_provider::set_observation_check(
        [](const types::StoragePaths& paths, std::string_view model_id, const std::optional<std::string>& expected,
           native_agent_provider::Instant deadline, const native_agent_provider::CancelFlag& cancel) {
            return native_agent_provider::observation_before_send(paths, model_id, expected, deadline, cancel);
        });
}

}  // namespace native_continuation_model

namespace native_agent_provider {

Status observation_before_send(const types::StoragePaths& paths, std::string_view model_id,
                               const std::optional<std::string>& expected_provider,
                               std::optional<base::MonoTime> latest_send, const CancelFlag& cancel) {
    if (!latest_send) return base::ok();
    if ((cancel && cancel->load()) || base::mono_now() >= *latest_send)
        return base::fail("Approved observation expired/cancelled during runtime preparation; no image sent or retry");
    auto state = TRY(providers::catalog::build_model_state(paths));
    if (state.active_model_id != model_id)
        return base::fail("Observation model changed during preparation; no image sent");
    std::optional<std::string> credential;
    if (!providers::catalog::is_local_model_id(model_id)) credential = TRY(support::state::resolve_api_key(paths));
    // The same function the run binding used, so a local observation matches
    // the binding it was approved under.
    const std::string fingerprint = bound_provider_fingerprint(model_id, credential);
    if (!expected_provider || *expected_provider != fingerprint)
        return base::fail("Observation provider/credential changed during preparation; no image sent");
    return base::ok();
}

}  // namespace native_agent_provider
