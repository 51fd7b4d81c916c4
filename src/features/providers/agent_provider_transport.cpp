// One chat-completions POST per model call, to the cloud or to a loopback
// server whose single self-signed certificate is the call's only trust root,
// through the shared HTTP client (byte limits, cancellation, trust).

#include <memory>

#include "platform/http/client.hpp"
#include "features/providers/api/agent_provider.hpp"

namespace native_agent_provider {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kLoopbackTimeout{300'000};
constexpr std::chrono::milliseconds kCloudTimeout{90'000};

bool cancelled(const CallParams& p) { return p.cancel && p.cancel->load(); }

}  // namespace

Result<std::string> request_body(const CallParams& p) {
    Json body = Json::object();  // members come out in name order
    if (p.slot) {
        body["cache_prompt"] = true;
        body["id_slot"] = *p.slot;
    }
    if (p.cloud_key) {
        body["max_completion_tokens"] = 2048;
        body["response_format"] = Json{{"type", "json_object"}};
        body["store"] = false;
    } else {
        body["chat_template_kwargs"] = Json{{"enable_thinking", static_cast<bool>(p.think_sink)}};
        body["max_tokens"] = 2048;
        body["temperature"] = 0;
    }
    body["messages"] = p.messages;
    body["model"] = p.model;
    body["stream"] = static_cast<bool>(p.delta_sink);
    try {
        return body.dump();
    } catch (const Json::exception&) {
        return base::fail(kCannotSerialize);
    }
}

Result<Json> complete_native_slot(const CallParams& p) {
    bool images = p.cloud_key.has_value() && p.model == "gpt-5.4-mini";
    TRY(validate_messages_inner(p.messages, images));
    std::string body = TRY(request_body(p));

    namespace http = platform::http;
    http::Request req;
    req.url = p.endpoint;
    req.method = "POST";
    req.body = std::move(body);
    req.headers = {"Content-Type: application/json", "Accept:", "Expect:"};
    if (p.cloud_key)
        req.headers.push_back("Authorization: Bearer " + *p.cloud_key);
    else if (p.server_key)
        req.headers.push_back("Authorization: Bearer " + *p.server_key);
    req.pinned_der = p.pinned_der;
    req.no_proxy = p.loopback;
    req.connect_timeout = kConnectTimeout;
    req.total_timeout = p.loopback ? kLoopbackTimeout : kCloudTimeout;
    req.max_request_bytes = kRequestByteLimit;
    req.max_response_bytes = kReplyByteLimit;
    req.cancelled = [&p] { return cancelled(p); };

    std::string buffer;
    buffer.reserve(16384);
    std::optional<StreamLines> reader;
    if (p.delta_sink) reader.emplace();
    http::Handlers handlers;
    handlers.on_head = [](const http::Head& head) -> Status {
        if (head.status < 200 || head.status > 299)
            return base::fail("Native model returned HTTP " + std::to_string(head.status) + "; response body withheld.");
        return base::ok();
    };
    handlers.on_data = [&](std::string_view chunk) -> Status {
        buffer.append(chunk);
        if (reader) {
            const TextSink* think = p.think_sink ? &p.think_sink : nullptr;
            reader->feed(buffer, p.delta_sink, think);
        }
        return base::ok();
    };
    auto done = http::perform(req, handlers);
    if (!done) {
        switch (done.error().kind) {
        case http::Failure::request_too_large: return base::fail(kRequestTooLarge);
        case http::Failure::bad_pin: return base::fail(kInvalidPinned);
        case http::Failure::setup: return base::fail(kCannotCreateClient);
        case http::Failure::cancelled: return base::fail(kCancelled);
        case http::Failure::too_large: return base::fail(kReplyTooLarge);
        case http::Failure::refused: return base::fail(done.error().message);
        case http::Failure::transport:
            return base::fail(done.error().head_received ? kReadFailed : kConnectionFailed);
        }
    }
    if (cancelled(p)) return base::fail(kCancelled);

    if (!reader) return parse_completion(buffer);
    std::string final_body = std::move(*reader).finish(buffer);
    return parse_completion(final_body);
}

Result<Json> complete_native_transport(CallParams p) {
    p.slot.reset();
    return complete_native_slot(p);
}

Result<Json> complete_native_pinned(std::string endpoint, std::string model, std::vector<Json> messages,
                                    CancelFlag cancel, std::optional<std::string> cloud_key,
                                    std::optional<std::string> server_key, std::optional<std::string> pinned_der) {
    CallParams p;
    p.endpoint = std::move(endpoint);
    p.model = std::move(model);
    p.messages = std::move(messages);
    p.cancel = std::move(cancel);
    p.loopback = server_key.has_value();
    p.cloud_key = std::move(cloud_key);
    p.server_key = std::move(server_key);
    p.pinned_der = std::move(pinned_der);
    return complete_native_transport(std::move(p));
}

Result<Json> complete_native(std::string endpoint, std::string model, std::vector<Json> messages, CancelFlag cancel,
                             std::string api_key) {
    return complete_native_pinned(std::move(endpoint), std::move(model), std::move(messages), std::move(cancel),
                                  std::move(api_key), std::nullopt, std::nullopt);
}

}  // namespace native_agent_provider
