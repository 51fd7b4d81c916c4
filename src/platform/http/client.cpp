#include "platform/http/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/tls/tls.hpp"
#include "base/text.hpp"

namespace platform::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct Transfer {
    const Request* request = nullptr;
    const Handlers* handlers = nullptr;
    CURL* easy = nullptr;
    Head head;
    bool head_done = false;
    std::uint64_t received = 0;
    std::optional<Error> failure;  // decided inside a callback

    bool cancelled() const { return request->cancelled && request->cancelled(); }

    // The final head is complete: hand it over and check the declared length.
    bool deliver_head() {
        head_done = true;
        if (cancelled()) {
            failure = Error{Failure::cancelled, true, {}};
            return false;
        }
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t declared = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared >= 0) head.content_length = static_cast<std::uint64_t>(declared);
        if (handlers->on_head) {
            if (auto ok = handlers->on_head(head); !ok) {
                failure = Error{Failure::refused, true, ok.error()};
                return false;
            }
        }
        if (head.content_length && *head.content_length > request->max_response_bytes) {
            failure = Error{Failure::too_large, true, {}};
            return false;
        }
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    if (t->head_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new head (after an interim one or a followed redirect) starts afresh.
        t->head = Head{};
        auto sp = line.find(' ');
        auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) t->head.reason = std::string(base::text::trim_ascii(line.substr(sp2 + 1), base::text::Ascii::http));
        return len;
    }
    if (!base::text::trim_ascii(line, base::text::Ascii::http).empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t->head.headers.emplace_back(base::text::ascii_lower(base::text::trim_ascii(line.substr(0, colon), base::text::Ascii::http)), std::string(base::text::trim_ascii(line.substr(colon + 1), base::text::Ascii::http)));
        return len;
    }
    // The blank line that ends a head.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return len;
    if (t->request->follow_redirects && status >= 300 && status < 400 && !t->head.values("location").empty())
        return len;  // libcurl follows it
    return t->deliver_head() ? len : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->cancelled()) {
        t->failure = Error{Failure::cancelled, t->head_done, {}};
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t->head_done && !t->deliver_head()) return CURL_WRITEFUNC_ERROR;
    std::uint64_t total = t->received + n;
    if (total < t->received || total > t->request->max_response_bytes) {
        t->failure = Error{Failure::too_large, true, {}};
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->handlers->on_data) {
        if (auto ok = t->handlers->on_data(std::string_view(data, n)); !ok) {
            t->failure = Error{Failure::refused, true, ok.error()};
            return CURL_WRITEFUNC_ERROR;
        }
    }
    t->received = total;
    return n;
}

struct TlsSetup {
    const Request* request;
    std::string error;
};

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto* setup = static_cast<TlsSetup*>(user);
    auto done = setup->request->pinned_der ? tls::trust_only(ssl_ctx, *setup->request->pinned_der)
                                           : tls::trust_system_and_extra(ssl_ctx);
    if (!done) {
        setup->error = done.error();
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

bool append_all(Slist& list, const std::vector<std::string>& items) {
    for (const auto& item : items) {
        curl_slist* next = curl_slist_append(list.get(), item.c_str());
        if (!next) return false;
        (void)list.release();
        list.reset(next);
    }
    return true;
}

}  // namespace

std::vector<std::string_view> Head::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers)
        if (n == name) out.push_back(v);
    return out;
}

Outcome<Head> perform(const Request& request, const Handlers& handlers) {
    auto fail = [](Failure kind, std::string message = {}) {
        return std::unexpected(Error{kind, false, std::move(message)});
    };
    if (request.body.size() > request.max_request_bytes) return fail(Failure::request_too_large);
    if (request.pinned_der && !tls::valid_certificate_der(*request.pinned_der)) return fail(Failure::bad_pin);

    global_init();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) return fail(Failure::setup);
    CURL* e = easy.get();

    Slist headers, resolve, connect_to;
    if (!append_all(headers, request.headers) || !append_all(resolve, request.resolve) ||
        !append_all(connect_to, request.connect_to))
        return fail(Failure::setup);

    Transfer t;
    t.request = &request;
    t.handlers = &handlers;
    t.easy = e;
    TlsSetup tls_setup{&request, {}};
    char error_text[CURL_ERROR_SIZE] = {0};

    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    if (request.follow_redirects) set(CURLOPT_MAXREDIRS, request.max_redirects);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.low_speed_bytes > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    // The bytes as sent: limits and header checks apply to what arrived.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
    if (headers) set(CURLOPT_HTTPHEADER, headers.get());
    if (resolve) set(CURLOPT_RESOLVE, resolve.get());
    if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
    if (request.no_proxy) {
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
    }
    if (request.method == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method != "GET") {
        ok = false;
    }
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The roots are set up in the TLS context itself, never by file option.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, &tls_setup);
    if (!ok) return fail(Failure::setup);

    if (t.cancelled()) return fail(Failure::cancelled);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(Failure::setup);
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), e};

    std::optional<CURLcode> done;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            return std::unexpected(Error{Failure::transport, t.head_done, "the transfer failed"});
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
        if (done) break;
        if (t.cancelled()) return std::unexpected(Error{Failure::cancelled, t.head_done, {}});
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(request.poll_interval.count()), nullptr);
    }
    if (t.failure) return std::unexpected(*t.failure);
    if (t.cancelled()) return std::unexpected(Error{Failure::cancelled, t.head_done, {}});
    if (*done != CURLE_OK) {
        std::string message = !tls_setup.error.empty() ? tls_setup.error
                              : error_text[0]          ? std::string(error_text)
                                                       : std::string(curl_easy_strerror(*done));
        return std::unexpected(Error{Failure::transport, t.head_done, std::move(message)});
    }
    if (!t.head_done && !t.deliver_head()) return std::unexpected(*t.failure);
    return std::move(t.head);
}

Outcome<Response> fetch(const Request& request, std::function<Status(const Head&)> on_head) {
    Response response;
    Handlers handlers;
    handlers.on_head = std::move(on_head);
    handlers.on_data = [&](std::string_view chunk) {
        response.body.append(chunk);
        return base::ok();
    };
    auto head = perform(request, handlers);
    if (!head) return std::unexpected(head.error());
    response.head = std::move(*head);
    return response;
}

}  // namespace platform::http
