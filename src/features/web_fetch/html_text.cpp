// HTML to one line of text: a single pass with no document tree, so nothing
// on the page can make it run anything or grow beyond its input.

#include <array>
#include <optional>

#include "features/web_fetch/agent_web_fetch.hpp"
#include "features/web_fetch/web_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace native_agent_web_fetch {

namespace {

constexpr std::array<std::string_view, 7> kSkipped = {"svg", "style", "script", "iframe", "object", "template",
                                                      "noscript"};

bool is_skipped(std::string_view name) {
    for (auto s : kSkipped)
        if (s == name) return true;
    return false;
}

}  // namespace

std::string html_text(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::optional<std::string> skip;
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            std::size_t start = i;
            base::utf8::next_code_point(html, i);
            if (!skip) out.append(html.substr(start, i - start));
            continue;
        }
        // A tag runs to the first ">" outside quotes, or to the end of the input.
        ++i;
        std::size_t start = i;
        char quote = 0;
        while (i < html.size()) {
            char c = html[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++i;
        }
        std::string_view tag = html.substr(start, i - start);
        if (i < html.size()) ++i;  // the closing ">"

        std::string trimmed = base::text::ascii_lower(base::text::trim(tag));
        bool closing = !trimmed.empty() && trimmed.front() == '/';
        std::string_view name = trimmed;
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        for (std::size_t k = 0; k < name.size();) {
            std::size_t at = k;
            char32_t c = base::utf8::next_code_point(name, k);
            if (c == '/' || base::text::is_white_space(c)) {
                name = name.substr(0, at);
                break;
            }
        }

        if (!skip) {
            if (!closing && is_skipped(name)) skip = std::string(name);
            else out += ' ';
        } else if (closing && name == *skip) {
            skip.reset();
            out += ' ';
        }
    }
    return web_text::collapse_white(out);
}

}  // namespace native_agent_web_fetch
