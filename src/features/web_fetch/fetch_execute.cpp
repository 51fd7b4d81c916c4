// Execution of one prepared fetch with libcurl: the host is resolved and
// tested here and pinned into the client, so the connection can only go to
// addresses that passed the public test.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/endpoints.hpp"
#include "features/web_fetch/agent_web_fetch.hpp"
#include "features/web_fetch/web_text.hpp"

namespace native_agent_web_fetch {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct KindSpec {
    const char* accept;
    std::vector<std::string_view> types;
};

KindSpec spec_of(FetchKind kind) {
    switch (kind) {
    case FetchKind::Page: return {"text/plain, text/html", {"text/html", "text/plain"}};
    case FetchKind::Calendar: return {"text/calendar", {"text/calendar"}};
    case FetchKind::SearchForm: return {"text/html", {"text/html"}};
    case FetchKind::Json: return {"application/json", {"application/json", "text/plain"}};
    }
    return {"", {}};
}

bool visible_ascii(std::string_view s, bool allow_blank) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (allow_blank && (c == '\t' || c == ' ')) continue;
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Where a test has pointed this exact host at a loopback fake (see the header).
struct ConnectOverride {
    std::string ip;  // "127.0.0.1" or "::1"
    unsigned port = 0;
};

Result<std::optional<ConnectOverride>> connect_override(const std::string& host) {
    const char* file = std::getenv("TAVLINOR_ENDPOINTS");
    if (!file || !*file) return std::nullopt;
    std::string production = "https://" + host;
    auto base = platform::endpoints::base_url("web:" + host, production);
    if (!base) return base::fail(std::string(kNoClient));
    if (*base == production) return std::nullopt;
    auto url = web_url::parse(*base);
    if (!url || url->scheme != "https" || !url->host || !url->port || url->path != "/" || url->query ||
        url->fragment || !url->username.empty() || url->password)
        return base::fail(std::string(kNoClient));
    if (*url->host == "127.0.0.1") return ConnectOverride{"127.0.0.1", *url->port};
    if (*url->host == "[::1]") return ConnectOverride{"::1", *url->port};
    return base::fail(std::string(kNoClient));
}

struct Transfer {
    FetchKind kind;
    CURL* easy = nullptr;
    std::map<std::string, std::string> headers;  // lowercased names, of the last response head
    bool head_checked = false;
    std::string media_type;
    std::string body;
    std::optional<std::string> error;  // a refusal decided inside a callback
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->headers.clear();  // an interim (1xx) head is replaced by the next one
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name = web_text::ascii_lower(trim_ascii(line.substr(0, colon)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers[name] = std::string(value);
    }
    return size * count;
}

// Status and headers, judged once before any body byte is kept.
base::Status check_head(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) return base::fail(std::string(kRedirectRefused));
    if (status < 200 || status > 299) return base::fail(std::string(kHttpStatusPrefix) + std::to_string(status));

    if (auto it = t.headers.find("content-encoding"); it != t.headers.end()) {
        if (!visible_ascii(it->second, false) || it->second != "identity") return base::fail(std::string(kEncoded));
    }
    auto ct = t.headers.find("content-type");
    if (ct == t.headers.end() || !visible_ascii(ct->second, true)) return base::fail(std::string(kNoContentType));
    std::string value = web_text::ascii_lower(ct->second);
    std::vector<std::string_view> pieces;
    std::string_view rest = value;
    while (true) {
        auto semi = rest.find(';');
        pieces.push_back(rest.substr(0, semi));
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
    }
    std::string media(trim_ascii(pieces.front()));
    auto accepted = spec_of(t.kind).types;
    if (std::find(accepted.begin(), accepted.end(), media) == accepted.end()) {
        std::string message = std::string(kUnexpectedTypePrefix) + media;
        return base::fail(std::string(web_text::cut_utf8(message, 80)));
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto eq = pieces[i].find('=');
        if (eq == std::string_view::npos) return base::fail(std::string(kBadParameter));
        auto name = trim_ascii(pieces[i].substr(0, eq));
        auto charset = trim_ascii(pieces[i].substr(eq + 1));
        while (!charset.empty() && charset.front() == '"') charset.remove_prefix(1);
        while (!charset.empty() && charset.back() == '"') charset.remove_suffix(1);
        if (name != "charset" || (charset != "utf-8" && charset != "us-ascii"))
            return base::fail(std::string(kBadCharset));
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > static_cast<curl_off_t>(kMaxBody)) return base::fail(std::string(kTooLarge));
    t.media_type = media;
    return base::ok();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->head_checked) {
        t->head_checked = true;
        if (auto head = check_head(*t); !head) {
            t->error = head.error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (t->body.size() + n > kMaxBody || t->body.size() + n < n) {
        t->error = std::string(kTooLarge);
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    return n;
}

CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    auto* path = static_cast<std::string*>(user);
    FILE* f = std::fopen(path->c_str(), "rb");
    if (!f) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    std::fclose(f);
    return CURLE_OK;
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

}  // namespace

Result<nlohmann::json> PreparedFetch::execute_kind(const CancelFlag& cancel, Deadline caller_deadline,
                                                   FetchKind kind) const {
    const Deadline deadline = std::min(caller_deadline, base::clock().mono() + kMaxFetchTime);
    TRY(check(cancel, deadline));

    if (!url_.host || url_.host->empty()) return base::fail(std::string(kMissingHost));
    std::string host = *url_.host;
    std::string_view bare = host;
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);

    // Addresses: the literal itself, the test override, or a fresh lookup.
    std::vector<IpAddress> addresses;
    std::optional<ConnectOverride> redirect_to_fake;
    if (auto literal = IpAddress::parse(bare)) {
        addresses.push_back(*literal);
    } else {
        auto over = connect_override(host);
        if (!over) return base::fail(over.error());
        redirect_to_fake = *over;
        if (!redirect_to_fake) {
            auto resolved = resolve(cancel, deadline, std::string(bare));
            if (!resolved) return base::fail(resolved.error());
            addresses = std::move(*resolved);
        }
    }
    if (!redirect_to_fake) {
        if (addresses.empty() || addresses.size() > kMaxAddresses ||
            !std::all_of(addresses.begin(), addresses.end(), [](const IpAddress& a) { return is_public(a); }))
            return base::fail(std::string(kBadAddresses));
    }

    global_init();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) return base::fail(std::string(kNoClient));
    CURL* e = easy.get();

    Transfer t{.kind = kind, .easy = e};
    std::string target = kind == FetchKind::SearchForm ? url_.serialize_without_query() : url_.serialize();
    std::string form = kind == FetchKind::SearchForm ? url_.query.value_or("") : "";

    std::unique_ptr<curl_slist, SlistFree> pins;
    if (redirect_to_fake) {
        std::string ip = redirect_to_fake->ip.find(':') != std::string::npos ? "[" + redirect_to_fake->ip + "]"
                                                                              : redirect_to_fake->ip;
        pins.reset(curl_slist_append(nullptr, (host + ":443:" + ip + ":" + std::to_string(redirect_to_fake->port)).c_str()));
    } else if (!IpAddress::parse(bare)) {
        std::string entry = std::string(bare) + ":443:";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i) entry += ",";
            if (addresses[i].v6) entry += '[';
            entry += addresses[i].to_string();
            if (addresses[i].v6) entry += ']';
        }
        pins.reset(curl_slist_append(nullptr, entry.c_str()));
    }

    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const std::string& h) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
        return next != nullptr;
    };
    bool ok = true;
    if (kind == FetchKind::SearchForm) ok = ok && add_header("Content-Type: application/x-www-form-urlencoded");
    ok = ok && add_header(std::string("Accept: ") + spec_of(kind).accept);
    ok = ok && add_header("User-Agent: " + std::string(kUserAgent));
    ok = ok && add_header("Accept-Encoding: identity");
    ok = ok && add_header("Expect:");  // never wait for a 100 Continue

    // Rounded up, so that the client's own limit never fires before the deadline.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::clock().mono()).count();
    if (remaining < 1) remaining = 1;
    auto extra_ca = platform::endpoints::extra_ca_file();
    std::string extra_ca_path = extra_ca ? extra_ca->string() : std::string();

    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, target.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &t);
    if (pins) set(redirect_to_fake ? CURLOPT_CONNECT_TO : CURLOPT_RESOLVE, pins.get());
    if (kind == FetchKind::SearchForm) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
        set(CURLOPT_POSTFIELDS, form.c_str());
    }
    if (extra_ca) {
        set(CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
        set(CURLOPT_SSL_CTX_DATA, &extra_ca_path);
    }
    if (!ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return base::fail(std::string(kNoClient));
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), e};

    // The transfer runs in steps; cancellation and the deadline are looked at
    // between them, at least every 25 ms, and a late response is dropped.
    std::optional<CURLcode> done;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return base::fail(std::string(kRequestFailed));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
        TRY(check(cancel, deadline));
        if (done) break;
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    }
    if (t.error) return base::fail(*t.error);
    if (*done != CURLE_OK) return base::fail(std::string(t.head_checked ? kReadFailed : kRequestFailed));
    if (!t.head_checked) {
        t.head_checked = true;
        TRY(check_head(t));
    }
    if (!web_text::valid_utf8(t.body)) return base::fail(std::string(kNotUtf8));
    if (t.body.find('\0') != std::string::npos) return base::fail(std::string(kBinaryNul));

    if (kind != FetchKind::Page) return nlohmann::json{{"text", std::move(t.body)}};
    bool html = t.media_type == "text/html";
    std::string text = html ? html_text(t.body) : std::move(t.body);
    bool truncated = text.size() > kMaxPageText;
    if (truncated) text = std::string(web_text::cut_utf8(text, kMaxPageText));
    return nlohmann::json{{"url", url_.serialize()},
                          {"untrusted", true},
                          {"contentType", html ? "text/html" : "text/plain"},
                          {"text", std::move(text)},
                          {"truncated", truncated},
                          {"notice", std::string(kPageNotice)}};
}

Result<std::string> PreparedFetch::execute_weather_json(const CancelFlag& cancel, Deadline deadline) const {
    std::string host = url_.host.value_or("");
    bool nominatim = host == kNominatimHost && (url_.path == "/search" || url_.path == "/reverse");
    bool met = host == kMetNorwayHost && url_.path == "/weatherapi/locationforecast/2.0/complete";
    if (!nominatim && !met) return base::fail(std::string(kWeatherRefused));
    auto result = execute_kind(cancel, deadline, FetchKind::Json);
    if (!result) return base::fail(result.error());
    auto it = result->find("text");
    if (it == result->end() || !it->is_string()) return base::fail(std::string(kWeatherMissing));
    return it->get<std::string>();
}

}  // namespace native_agent_web_fetch
