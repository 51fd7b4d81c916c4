#include "features/memory/api/fact_line.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <vector>

#include "features/memory/api/text.hpp"

namespace native_agent_graph {

namespace {
constexpr std::size_t kPartChars = 80;

bool reads_none(std::string_view part) {
    if (part.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if ((part[i] | 0x20) != "none"[i]) return false;
    return true;
}
}  // namespace

std::string clean(std::string_view text) {
    namespace t = native_agent_memory::text;
    return std::string(base::text::trim(base::utf8::prefix(t::collapse(text), kPartChars)));
}

std::optional<Triple> fact_line(std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        auto bar = text.find('|', start);
        parts.push_back(clean(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    for (const auto& part : parts)
        if (part.empty() || reads_none(part)) return std::nullopt;
    if (parts.size() == 2) return Triple{parts[0], "", parts[1]};
    if (parts.size() == 3) return Triple{parts[0], parts[1], parts[2]};
    return std::nullopt;
}

bool same(std::string_view a, std::string_view b) {
    return base::text::lower(a) == base::text::lower(b);
}

std::string display(const Triple& triple) {
    if (triple.relation.empty()) return triple.subject + ": " + triple.object;
    return triple.subject + " \u00B7 " + triple.relation + ": " + triple.object;
}

}  // namespace native_agent_graph
