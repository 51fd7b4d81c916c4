#include "features/providers/api/text.hpp"

#include <sstream>

#include "base/utf8.hpp"

#include <nlohmann/json.hpp>

namespace providers::text {

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) base::utf8::next_code_point(s, pos);
    return s.substr(0, pos);
}

namespace {
std::string reader_message(const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest
    // names the problem with its line and column.
    std::string_view w = e.what();
    if (!w.empty() && w.front() == '[') {
        auto close = w.find("] ");
        if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    return std::string(w);
}
}  // namespace

Result<nlohmann::json> parse_json(std::string_view s) {
    try {
        return nlohmann::json::parse(s.begin(), s.end());
    } catch (const nlohmann::json::exception& e) {
        return base::fail(reader_message(e));
    }
}

Result<nlohmann::json> parse_json_prefix(std::string_view s) {
    // Stream extraction reads one value and stops, leaving what follows.
    std::istringstream in{std::string(s)};
    nlohmann::json out;
    try {
        in >> out;
        return out;
    } catch (const nlohmann::json::exception& e) {
        return base::fail(reader_message(e));
    }
}

}  // namespace providers::text
