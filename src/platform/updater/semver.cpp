#include "platform/updater/semver.hpp"

#include <charconv>

namespace platform::semver {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    return true;
}

Result<std::uint64_t> number(std::string_view s, std::string_view whole) {
    std::uint64_t value = 0;
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') ||
        std::from_chars(s.data(), s.data() + s.size(), value).ec != std::errc())
        return base::fail("invalid version: " + std::string(whole));
    return value;
}

}  // namespace

Result<Version> parse(std::string_view text) {
    std::string_view rest = text;
    Version v;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        for (size_t start = 0;;) {
            size_t dot = v.build.find('.', start);
            if (!identifier_chars(std::string_view(v.build).substr(start, dot - start)))
                return base::fail("invalid version: " + std::string(text));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        rest = rest.substr(0, plus);
    }
    std::string_view core = rest;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        core = rest.substr(0, dash);
        std::string_view pre = rest.substr(dash + 1);
        while (true) {
            size_t dot = pre.find('.');
            std::string_view id = pre.substr(0, dot);
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return base::fail("invalid version: " + std::string(text));
            v.pre.emplace_back(id);
            if (dot == std::string_view::npos) break;
            pre.remove_prefix(dot + 1);
        }
    }
    size_t d1 = core.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return base::fail("invalid version: " + std::string(text));
    v.major = TRY(number(core.substr(0, d1), text));
    v.minor = TRY(number(core.substr(d1 + 1, d2 - d1 - 1), text));
    v.patch = TRY(number(core.substr(d2 + 1), text));
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without pre-release identifiers ranks above one with them.
    if (a.pre.empty() || b.pre.empty()) return b.pre.size() == 0 ? (a.pre.empty() ? std::strong_ordering::equal : std::strong_ordering::less) : std::strong_ordering::greater;
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    return a.pre.size() <=> b.pre.size();
}

}  // namespace platform::semver
