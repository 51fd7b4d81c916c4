// Reading a memory model's reply and merging it into a store's items.

#include <algorithm>
#include "base/utf8.hpp"
#include "base/text.hpp"
#include <charconv>
#include <set>

#include "base/uuid.hpp"
#include "features/memory/api/memory.hpp"
#include "features/memory/api/text.hpp"

namespace native_agent_memory {

namespace {

constexpr std::size_t kTextChars = 240;
constexpr std::size_t kMaxItems = 60;
constexpr std::size_t kClearAllChars = 20;
constexpr std::size_t kSummaryChars = 1500;
constexpr std::size_t kKeyOffset = 25;
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::string_view kKinds[] = {"profile", "preference", "instruction", "lesson", "note"};

bool is_kind(std::string_view kind) { return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds); }


std::string_view drop_leading(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return s;
}
std::string_view drop_trailing(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

using text::contains;
using text::contains_any;

std::optional<std::uint64_t> forget_number(std::string_view rest) {
    rest = base::text::trim(drop_leading(rest, ": "));
    rest = drop_leading(rest, "mM");
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size() || n == 0) return std::nullopt;
    return n - 1;
}

std::optional<MemoryLine> memory_line(std::string_view rest, Output& out) {
    rest = drop_leading(rest, ": ");
    if (rest.empty()) return std::nullopt;
    if (base::text::ascii_upper(rest.substr(0, 4)) == "FACT") {
        auto fact = native_agent_graph::fact_line(drop_leading(rest.substr(4), " :|"));
        if (fact) out.facts.push_back(std::move(*fact));
        return std::nullopt;
    }
    rest = base::text::trim(rest);
    if (auto bar = rest.find('|'); bar != std::string_view::npos) {
        std::string kind = base::text::ascii_lower(drop_trailing(drop_leading(base::text::trim(rest.substr(0, bar)), "<>[]"), "<>[]"));
        std::string body(base::text::trim(rest.substr(bar + 1)));
        if (!is_kind(kind) || body.empty()) return std::nullopt;
        return MemoryLine{kind, body};
    }
    if (base::text::ascii_lower(rest) == "none") return std::nullopt;
    auto sep = rest.find_first_of("=:");
    std::string key = base::text::lower(sep == std::string_view::npos ? rest : rest.substr(0, sep));
    static constexpr std::string_view kProfile[] = {"name", "job", "city", "home", "age", "family",
                                                    "이름", "직업", "거주", "사는", "가족"};
    static constexpr std::string_view kPreference[] = {"prefer", "like", "style", "선호", "좋아", "싫어"};
    std::string kind = contains_any(key, kProfile) ? "profile" : contains_any(key, kPreference) ? "preference" : "note";
    std::string body(rest);
    if (sep != std::string_view::npos && sep < kKeyOffset) {
        auto value = base::text::trim(rest.substr(sep + 1));
        if (!value.empty()) body = std::string(base::text::trim(key)) + ": " + std::string(value);
    }
    return MemoryLine{kind, body};
}

std::vector<std::string> forget_words(std::string_view text) {
    static constexpr std::string_view kParticles[] = {"은", "는", "이", "가", "을", "를", "도", "요"};
    static constexpr std::string_view kStop[] = {"my",   "the",  "that", "about", "forget", "please", "내",
                                                 "제",   "잊어", "기억", "지워",  "삭제",   "그거",   "이거",
                                                 "나의", "저의", "잊어줘", "지워줘", "잊어버려", "삭제해줘"};
    std::vector<std::string> out;
    for (auto& word : text::words(text)) {
        std::string w = base::text::lower(word);
        for (bool stripped = true; stripped;) {
            stripped = false;
            for (auto p : kParticles)
                if (w.size() > 0 && w.ends_with(p)) {
                    w.resize(w.size() - p.size());
                    stripped = true;
                    break;
                }
        }
        if (base::utf8::count(w) < 2) continue;
        if (std::find(std::begin(kStop), std::end(kStop), w) != std::end(kStop)) continue;
        out.push_back(std::move(w));
    }
    return out;
}

std::string normalised(std::string_view s) { return base::text::lower(text::collapse(s)); }

}  // namespace

Output parse(std::string_view reply) {
    Output out;
    bool continuation = false;
    std::optional<std::string> summary;
    std::size_t start = 0;
    while (start < reply.size()) {
        auto end = reply.find('\n', start);
        std::string_view line = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? reply.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = drop_leading(base::text::trim(line), " *-");
        if (line.empty()) continue;
        std::string upper = base::text::ascii_upper(line);
        if (upper.starts_with("SUMMARY:")) {
            continuation = true;
            summary = std::string(base::text::trim(line.substr(8)));
        } else if (upper.starts_with("MEMORY")) {
            continuation = false;
            if (auto m = memory_line(line.substr(6), out)) out.memories.push_back(std::move(*m));
        } else if (upper.starts_with("FACT")) {
            continuation = false;
            if (auto fact = native_agent_graph::fact_line(drop_leading(line.substr(4), ": ")))
                out.facts.push_back(std::move(*fact));
        } else if (upper.starts_with("FORGET")) {
            continuation = false;
            if (auto n = forget_number(line.substr(6))) out.forget.push_back(*n);
        } else if (continuation) {
            if (upper == "NONE") continue;
            if (!summary) summary.emplace();
            if (!summary->empty()) *summary += ' ';
            *summary += line;
        }
    }
    if (summary && !summary->empty() && *summary != "NONE") {
        if (base::utf8::count(*summary) > kSummaryChars) *summary = std::string(base::utf8::prefix(*summary, kSummaryChars)) + std::string(kEllipsis);
        out.summary = std::move(summary);
    }
    return out;
}

Change apply(std::vector<Item>& items, const Output& output, std::string_view source_run_id,
             std::string_view message) {
    Change change;
    const bool forget_request = wants_forget(message);
    std::vector<std::size_t> positions;
    for (auto p : output.forget)
        if (p < items.size()) positions.push_back(static_cast<std::size_t>(p));
    if (forget_request) {
        static constexpr std::string_view kAll[] = {"전부", "모두", "모든", "다 잊", "다 지워", "싹 ", "everything", "all of"};
        if (contains_any(base::text::lower(message), kAll) && base::utf8::count(message) <= kClearAllChars) {
            positions.clear();
            for (std::size_t i = 0; i < items.size(); ++i) positions.push_back(i);
        } else if (positions.empty()) {
            auto words = forget_words(message);
            std::vector<std::size_t> scores(items.size(), 0);
            std::size_t best = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
                auto low = base::text::lower(items[i].text);
                auto own = forget_words(items[i].text);
                for (const auto& w : words) {
                    bool hit = contains(low, w) ||
                               std::any_of(own.begin(), own.end(), [&](const std::string& o) { return w.starts_with(o); });
                    if (hit) ++scores[i];
                }
                best = std::max(best, scores[i]);
            }
            if (best > 0)
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (scores[i] == best) positions.push_back(i);
        }
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        change.removed.push_back(items[*it].text);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    if (forget_request) return change;

    for (const auto& line : output.memories) {
        std::string cut = base::utf8::count(line.text) > kTextChars ? std::string(base::utf8::prefix(line.text, kTextChars)) + std::string(kEllipsis)
                                                              : line.text;
        if (looks_secret(cut)) continue;
        auto key = normalised(cut);
        auto found = std::find_if(items.begin(), items.end(), [&](const Item& i) { return normalised(i.text) == key; });
        if (found != items.end()) {
            found->updated_at = now_ms();
            continue;
        }
        items.push_back(Item{base::uuid_v4(), line.kind, cut, now_ms(), std::string(source_run_id)});
        change.added.push_back(cut);
    }
    if (items.size() > kMaxItems) {
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.updated_at > b.updated_at; });
        items.resize(kMaxItems);
    }
    return change;
}

}  // namespace native_agent_memory
