#include "features/web_fetch/web_text.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace web_text {

std::string collapse_white(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        if (base::text::is_white_space(base::utf8::next_code_point(s, i))) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace web_text
