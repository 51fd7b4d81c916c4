// One chat-completions POST per model call, to the cloud or to a loopback
// server whose single self-signed certificate is the call's only trust root.
// Each call builds its own client, checks its byte limits before sending or
// reading past them, and races every network wait against the cancel flag.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/endpoints.hpp"
#include "features/providers/api/agent_provider.hpp"

namespace native_agent_provider {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kLoopbackTimeoutMs = 300'000;
constexpr long kCloudTimeoutMs = 90'000;
constexpr int kCancelPollMs = 50;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct TlsSetup {
    X509* pinned = nullptr;                        // the only root, when set
    std::optional<std::filesystem::path> extra_ca;  // added to the default roots
};

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
    auto* setup = static_cast<TlsSetup*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (setup->pinned) {
        // A fresh store that holds only the pinned certificate.
        X509_STORE* store = X509_STORE_new();
        if (!store || X509_STORE_add_cert(store, setup->pinned) != 1) {
            X509_STORE_free(store);
            return CURLE_SSL_CERTPROBLEM;
        }
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        SSL_CTX_set_cert_store(ctx, store);
        return CURLE_OK;
    }
    if (setup->extra_ca) {
        FILE* f = std::fopen(setup->extra_ca->c_str(), "rb");
        if (!f) return CURLE_SSL_CACERT_BADFILE;
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        ERR_clear_error();
        std::fclose(f);
    }
    return CURLE_OK;
}

struct Transfer {
    const CallParams* params = nullptr;
    std::string buffer;
    std::optional<StreamLines> reader;
    bool head_done = false;
    const char* failure = nullptr;  // our own reason for aborting
    std::string http_failure;
    CURL* easy = nullptr;
};

size_t header_callback(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    bool blank = len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n');
    if (!blank) return len;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return len;  // an interim head
    t->head_done = true;
    if (t->params->cancel && t->params->cancel->load()) {
        t->failure = kCancelled;
        return 0;
    }
    if (status < 200 || status > 299) {
        t->http_failure = "Native model returned HTTP " + std::to_string(status) + "; response body withheld.";
        return 0;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(kReplyByteLimit)) {
        t->failure = kReplyTooLarge;
        return 0;
    }
    return len;
}

size_t write_callback(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->params->cancel && t->params->cancel->load()) {
        t->failure = kCancelled;
        return 0;
    }
    if (t->buffer.size() + len > kReplyByteLimit) {
        t->failure = kReplyTooLarge;
        return 0;
    }
    t->buffer.append(data, len);
    if (t->reader) {
        const TextSink* think = t->params->think_sink ? &t->params->think_sink : nullptr;
        t->reader->feed(t->buffer, t->params->delta_sink, think);
    }
    return len;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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
    if (body.size() > kRequestByteLimit) return base::fail(kRequestTooLarge);

    TlsSetup tls;
    X509Ptr pinned;
    if (p.pinned_der) {
        const auto* der = reinterpret_cast<const unsigned char*>(p.pinned_der->data());
        pinned.reset(d2i_X509(nullptr, &der, static_cast<long>(p.pinned_der->size())));
        if (!pinned || der != reinterpret_cast<const unsigned char*>(p.pinned_der->data()) + p.pinned_der->size())
            return base::fail(kInvalidPinned);
        tls.pinned = pinned.get();
    } else {
        tls.extra_ca = platform::endpoints::extra_ca_file();
    }

    global_init();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) return base::fail(kCannotCreateClient);
    CURL* e = easy.get();

    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const std::string& h) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (next) {
            headers.release();
            headers.reset(next);
        }
        return next != nullptr;
    };
    bool headers_ok = add_header("Content-Type: application/json") && add_header("Accept:") && add_header("Expect:");
    if (p.cloud_key)
        headers_ok = headers_ok && add_header("Authorization: Bearer " + *p.cloud_key);
    else if (p.server_key)
        headers_ok = headers_ok && add_header("Authorization: Bearer " + *p.server_key);
    if (!headers_ok) return base::fail(kCannotCreateClient);

    Transfer t;
    t.params = &p;
    t.easy = e;
    if (p.delta_sink) t.reader.emplace();
    t.buffer.reserve(16384);

    bool setup_ok =
        curl_easy_setopt(e, CURLOPT_URL, p.endpoint.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, p.loopback ? kLoopbackTimeoutMs : kCloudTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (setup_ok && p.loopback) setup_ok = curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
    if (setup_ok && (tls.pinned || tls.extra_ca)) {
        setup_ok = curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback) == CURLE_OK &&
                   curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls) == CURLE_OK;
        if (setup_ok && tls.pinned) {
            // No built-in roots: the store is replaced by the pinned one.
            curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
    }
    if (!setup_ok) return base::fail(kCannotCreateClient);

    if (cancelled(p)) return base::fail(kCancelled);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return base::fail(kCannotCreateClient);

    CURLcode outcome = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            outcome = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                outcome = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (cancelled(p)) {
            curl_multi_remove_handle(multi.get(), e);  // aborts the transfer
            return base::fail(kCancelled);
        }
        curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
        if (cancelled(p)) {
            curl_multi_remove_handle(multi.get(), e);
            return base::fail(kCancelled);
        }
    }
    curl_multi_remove_handle(multi.get(), e);

    if (t.failure) return base::fail(t.failure);
    if (!t.http_failure.empty()) return base::fail(t.http_failure);
    if (outcome != CURLE_OK) return base::fail(t.head_done ? kReadFailed : kConnectionFailed);
    if (!t.head_done) return base::fail(kConnectionFailed);
    if (cancelled(p)) return base::fail(kCancelled);

    if (!t.reader) return parse_completion(t.buffer);
    std::string final_body = std::move(*t.reader).finish(t.buffer);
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
