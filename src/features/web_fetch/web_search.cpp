#include "features/web_fetch/web_search.hpp"

#include <array>

#include "features/web_fetch/web_text.hpp"
#include "base/url.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace native_web_search {

namespace {

namespace fetch = native_agent_web_fetch;

constexpr std::string_view kResultMarker = "result__a";
constexpr std::string_view kEmptyMarker = "no-results";
constexpr std::string_view kBlockMarker = "class=\"result results_links";
constexpr std::string_view kAdMarker = "result--ad";
constexpr std::string_view kTitleMarker = "class=\"result__a\"";
constexpr std::string_view kSnippetMarker = "class=\"result__snippet\"";
constexpr std::string_view kLinkStart = "<a ";
constexpr std::string_view kTargetStart = "href=\"";
constexpr std::string_view kLinkEnd = "</a>";
constexpr std::string_view kRedirectKey = "uddg";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(from, start);
        if (at == std::string::npos) break;
        out.append(s, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(s, start);
    return out;
}

bool ends_with_lower(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string endpoint_url() { return "https://" + std::string(kEndpointHost) + std::string(kEndpointPath); }

}  // namespace

Result<Prepared> Prepared::prepare(const nlohmann::json& args) {
    if (!args.is_object()) return base::fail(std::string(kArgsNotObject));
    for (const auto& [key, value] : args.items())
        if (key != "query" && key != "count") return base::fail(std::string(kUnknownArgument));
    auto q = args.find("query");
    if (q == args.end() || !q->is_string()) return base::fail(std::string(kQueryRequired));
    const auto& query = q->get_ref<const std::string&>();
    if (query.size() > kMaxQueryBytes || base::text::trim(query).empty())
        return base::fail(std::string(kBadQuery));
    for (std::size_t i = 0; i < query.size();) {
        char32_t c = base::utf8::next_code_point(query, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return base::fail(std::string(kBadQuery));
    }
    unsigned count = 5;
    if (auto c = args.find("count"); c != args.end()) {
        if (!c->is_number_integer()) return base::fail(std::string(kBadCount));
        if (c->is_number_unsigned()) {
            auto n = c->get<std::uint64_t>();
            if (n < 1 || n > 8) return base::fail(std::string(kBadCount));
            count = static_cast<unsigned>(n);
        } else {
            auto n = c->get<std::int64_t>();
            if (n < 1 || n > 8) return base::fail(std::string(kBadCount));
            count = static_cast<unsigned>(n);
        }
    }
    auto url = base::url::parse(endpoint_url());
    if (!url) return base::fail(std::string(fetch::kInvalidUrl));
    auto pairs = base::url::form_parse(url->query.value_or(""));
    pairs.emplace_back("q", query);
    url->query = base::url::form_serialize(pairs);
    auto prepared = fetch::PreparedFetch::prepare(nlohmann::json{{"url", url->serialize()}});
    if (!prepared) return base::fail(prepared.error());
    return Prepared{std::move(*prepared), query, count};
}

nlohmann::json Prepared::summary() const {
    return nlohmann::json{{"provider", std::string(kProvider)}, {"destination", endpoint_url()},
                          {"query", query},                      {"count", count},
                          {"method", "POST"},                    {"warning", std::string(kSummaryWarning)}};
}

Result<nlohmann::json> Prepared::execute(const fetch::CancelFlag& cancel, fetch::Deadline deadline) const {
    const auto& url = fetch.url();
    if (url.host != kEndpointHost || url.path != kEndpointPath) return base::fail(std::string(kEndpointRefused));
    auto result = fetch.execute_kind(cancel, deadline, fetch::FetchKind::SearchForm);
    if (!result) return base::fail(result.error());
    auto text = result->find("text");
    if (text == result->end() || !text->is_string()) return base::fail(std::string(kResponseMissing));
    return parse(text->get_ref<const std::string&>(), count);
}

std::optional<std::pair<std::string, std::string>> anchor_text(std::string_view block, std::string_view marker) {
    auto at = block.find(marker);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    auto link = block.rfind(kLinkStart, at - 1);
    if (link == std::string_view::npos) return std::nullopt;

    std::string target;
    std::string_view stretch = block.substr(link);
    if (auto t = stretch.find(kTargetStart); t != std::string_view::npos) {
        auto from = t + kTargetStart.size();
        auto quote = stretch.find('"', from);
        target = std::string(stretch.substr(from, quote == std::string_view::npos ? std::string_view::npos : quote - from));
    }

    auto gt = block.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    auto end = block.find(kLinkEnd, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inner = block.substr(gt + 1, end - gt - 1);

    std::string text;
    for (std::size_t i = 0; i < inner.size();) {
        if (inner[i] == '<') {
            auto close = inner.find('>', i);
            if (close == std::string_view::npos) break;
            i = close + 1;
        } else {
            text += inner[i++];
        }
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities = {{
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}, {"&nbsp;", " "},
    }};
    for (auto [from, to] : kEntities) text = replace_all(std::move(text), from, to);
    return std::pair{std::move(target), web_text::collapse_white(text)};
}

std::optional<std::string> result_url(std::string_view candidate) {
    auto url = base::url::parse(base::text::trim(candidate));
    if (!url || !url->host) return std::nullopt;
    std::string host = base::text::ascii_lower(*url->host);
    if (host.find('.') == std::string::npos) return std::nullopt;
    for (std::string_view bad : {".local", ".internal", ".localhost", ".lan", ".test", ".invalid"})
        if (ends_with_lower(host, bad)) return std::nullopt;
    if (url->fragment) return std::nullopt;
    std::string text = url->serialize();
    if (!fetch::PreparedFetch::prepare(nlohmann::json{{"url", text}})) return std::nullopt;
    return text;
}

Result<nlohmann::json> parse(std::string_view page, unsigned count) {
    if (page.size() > kMaxPage) return base::fail(std::string(kPageTooLarge));
    if (page.find(kResultMarker) == std::string_view::npos && page.find(kEmptyMarker) == std::string_view::npos)
        return base::fail(std::string(kUnexpectedPage));

    const std::string ad_script = std::string(kMainHost) + "/y.js";
    const std::string redirect_short = "//" + std::string(kMainHost) + "/l/";
    const std::string redirect_long = "https://" + std::string(kMainHost) + "/l/";

    nlohmann::json results = nlohmann::json::array();
    std::uint64_t rejected = 0;
    auto first = page.find(kBlockMarker);
    while (first != std::string_view::npos && results.size() < count) {
        auto next = page.find(kBlockMarker, first + kBlockMarker.size());
        std::string_view block = page.substr(first + kBlockMarker.size(),
                                             next == std::string_view::npos ? std::string_view::npos
                                                                            : next - first - kBlockMarker.size());
        first = next;

        if (block.find(kAdMarker) != std::string_view::npos || block.find(ad_script) != std::string_view::npos)
            continue;
        auto title = anchor_text(block, kTitleMarker);
        if (!title) continue;
        auto snippet = anchor_text(block, kSnippetMarker);
        std::string snippet_text = snippet ? snippet->second : std::string();

        std::string target = replace_all(title->first, "&amp;", "&");
        std::optional<std::string> candidate;
        if (target.starts_with(redirect_short) || target.starts_with(redirect_long)) {
            std::string_view rest = target;
            while (rest.starts_with("https:")) rest.remove_prefix(6);
            auto redirect = base::url::parse("https:" + std::string(rest));
            if (redirect) {
                for (auto& [name, value] : base::url::form_parse(redirect->query.value_or(""))) {
                    if (name == kRedirectKey) {
                        candidate = value;
                        break;
                    }
                }
            }
        } else {
            candidate = target;
        }
        std::optional<std::string> accepted = candidate ? result_url(*candidate) : std::nullopt;
        if (!accepted || title->second.empty()) {
            ++rejected;
            continue;
        }
        results.push_back(nlohmann::json{{"title", std::string(base::utf8::cut(title->second, kMaxTitle))},
                                         {"url", *accepted},
                                         {"snippet", std::string(base::utf8::cut(snippet_text, kMaxSnippet))}});
    }
    return nlohmann::json{{"provider", std::string(kProvider)},
                          {"untrusted", true},
                          {"results", std::move(results)},
                          {"rejectedResults", rejected},
                          {"notice", std::string(kResultNotice)}};
}

}  // namespace native_web_search
