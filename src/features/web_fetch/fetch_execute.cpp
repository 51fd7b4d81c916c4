// Execution of one prepared fetch through the shared HTTP client: the host is
// resolved and tested here and pinned into the client, so the connection can
// only go to addresses that passed the public test.

#include <algorithm>
#include <cstdlib>

#include "platform/endpoints.hpp"
#include "platform/http/client.hpp"
#include "features/web_fetch/agent_web_fetch.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace native_agent_web_fetch {

namespace {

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
    auto url = base::url::parse(*base);
    if (!url || url->scheme != "https" || !url->host || !url->port || url->path != "/" || url->query ||
        url->fragment || !url->username.empty() || url->password)
        return base::fail(std::string(kNoClient));
    if (*url->host == "127.0.0.1") return ConnectOverride{"127.0.0.1", *url->port};
    if (*url->host == "[::1]") return ConnectOverride{"::1", *url->port};
    return base::fail(std::string(kNoClient));
}

// Status and headers, judged once before any body byte is kept. A header the
// rules check must come once: two copies could be read differently by
// different readers.
Result<std::string> check_head(const platform::http::Head& head, FetchKind kind) {
    long status = head.status;
    if (status >= 300 && status <= 399) return base::fail(std::string(kRedirectRefused));
    if (status < 200 || status > 299) return base::fail(std::string(kHttpStatusPrefix) + std::to_string(status));

    if (auto encodings = head.values("content-encoding"); !encodings.empty()) {
        if (encodings.size() != 1 || !visible_ascii(encodings.front(), false) || encodings.front() != "identity")
            return base::fail(std::string(kEncoded));
    }
    auto types = head.values("content-type");
    if (types.size() != 1 || !visible_ascii(types.front(), true)) return base::fail(std::string(kNoContentType));
    std::string value = base::text::ascii_lower(types.front());
    std::vector<std::string_view> pieces;
    std::string_view rest = value;
    while (true) {
        auto semi = rest.find(';');
        pieces.push_back(rest.substr(0, semi));
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
    }
    std::string media(base::text::trim_ascii(pieces.front(), base::text::Ascii::http));
    auto accepted = spec_of(kind).types;
    if (std::find(accepted.begin(), accepted.end(), media) == accepted.end()) {
        std::string message = std::string(kUnexpectedTypePrefix) + media;
        return base::fail(std::string(base::utf8::cut(message, 80)));
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto eq = pieces[i].find('=');
        if (eq == std::string_view::npos) return base::fail(std::string(kBadParameter));
        auto name = base::text::trim_ascii(pieces[i].substr(0, eq), base::text::Ascii::http);
        auto charset = base::text::trim_ascii(pieces[i].substr(eq + 1), base::text::Ascii::http);
        while (!charset.empty() && charset.front() == '"') charset.remove_prefix(1);
        while (!charset.empty() && charset.back() == '"') charset.remove_suffix(1);
        if (name != "charset" || (charset != "utf-8" && charset != "us-ascii"))
            return base::fail(std::string(kBadCharset));
    }
    return media;
}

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

    std::string target = kind == FetchKind::SearchForm ? url_.serialize_without_query() : url_.serialize();
    platform::http::Request req;
    req.url = target;
    if (redirect_to_fake) {
        std::string ip = redirect_to_fake->ip.find(':') != std::string::npos ? "[" + redirect_to_fake->ip + "]"
                                                                              : redirect_to_fake->ip;
        req.connect_to.push_back(host + ":443:" + ip + ":" + std::to_string(redirect_to_fake->port));
    } else if (!IpAddress::parse(bare)) {
        std::string entry = std::string(bare) + ":443:";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i) entry += ",";
            if (addresses[i].v6) entry += '[';
            entry += addresses[i].to_string();
            if (addresses[i].v6) entry += ']';
        }
        req.resolve.push_back(entry);
    }
    if (kind == FetchKind::SearchForm) {
        req.method = "POST";
        req.body = url_.query.value_or("");
        req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
    req.headers.push_back(std::string("Accept: ") + spec_of(kind).accept);
    req.headers.push_back("User-Agent: " + std::string(kUserAgent));
    req.headers.push_back("Accept-Encoding: identity");
    req.headers.push_back("Expect:");  // never wait for a 100 Continue
    req.protocols = "https";
    req.no_proxy = true;
    req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
    // Rounded up, so that the client's own limit never fires before the deadline.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::clock().mono());
    req.total_timeout = std::max(remaining, std::chrono::milliseconds(1));
    req.max_response_bytes = kMaxBody;
    req.poll_interval = std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
    // Cancellation and the deadline are looked at between the transfer's
    // steps, at least every poll interval, and a late response is dropped.
    req.cancelled = [&] { return !check(cancel, deadline); };

    std::string media_type, body;
    platform::http::Handlers handlers;
    handlers.on_head = [&](const platform::http::Head& head) -> Status {
        media_type = TRY(check_head(head, kind));
        return base::ok();
    };
    handlers.on_data = [&](std::string_view chunk) -> Status {
        body.append(chunk);
        return base::ok();
    };
    auto done = platform::http::perform(req, handlers);
    if (!done) {
        switch (done.error().kind) {
        case platform::http::Failure::cancelled: TRY(check(cancel, deadline)); break;
        case platform::http::Failure::too_large: return base::fail(std::string(kTooLarge));
        case platform::http::Failure::refused: return base::fail(done.error().message);
        case platform::http::Failure::transport:
            TRY(check(cancel, deadline));
            return base::fail(std::string(done.error().head_received ? kReadFailed : kRequestFailed));
        default: break;
        }
        return base::fail(std::string(kNoClient));
    }
    TRY(check(cancel, deadline));
    if (!base::utf8::valid(body)) return base::fail(std::string(kNotUtf8));
    if (body.find('\0') != std::string::npos) return base::fail(std::string(kBinaryNul));

    if (kind != FetchKind::Page) return nlohmann::json{{"text", std::move(body)}};
    bool html = media_type == "text/html";
    std::string text = html ? html_text(body) : std::move(body);
    bool truncated = text.size() > kMaxPageText;
    if (truncated) text = std::string(base::utf8::cut(text, kMaxPageText));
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
