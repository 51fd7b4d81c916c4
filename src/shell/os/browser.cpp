#include "shell/os/browser.hpp"

#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "base/poisonable.hpp"
#include "platform/applescript.hpp"
#include "platform/default_browser.hpp"

namespace os {

namespace {

// Appends the code point as UTF-8.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes lossily into code points (invalid sequences: U+FFFD, one per maximal bad prefix).
std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += c;
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0, min = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3; cp = c & 0x0F; min = 0x800;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4; cp = c & 0x07; min = 0x10000;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        std::size_t j = 1;
        bool ok = true;
        for (; j < static_cast<std::size_t>(len); ++j) {
            if (i + j >= s.size()) { ok = false; break; }
            unsigned char d = static_cast<unsigned char>(s[i + j]);
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (d < l || d > h) { ok = false; break; }
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok || cp < min) {
            out += U'\uFFFD';
            i += j;  // the maximal valid prefix is replaced once
            continue;
        }
        out += cp;
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string to_lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string family_of(const std::string& bundle_id, const std::string& name) {
    const std::string b = to_lower_ascii(bundle_id), n = to_lower_ascii(name);
    auto has = [&](std::string_view needle) { return n.find(needle) != std::string::npos; };
    if (b == "com.apple.safari" || n == "safari") return "safari";
    if (b.starts_with("com.google.chrome") || b.starts_with("com.brave.browser") ||
        b.starts_with("com.microsoft.edgemac") || b == "company.thebrowser.browser" || has("chrome") ||
        has("brave") || has("edge") || has("arc"))
        return "chromium";
    if (b.starts_with("org.mozilla.firefox") || b.starts_with("org.mozilla.floorp") || has("firefox") ||
        has("floorp"))
        return "firefox";
    return "unsupported";
}

constexpr auto kCacheLifetime = std::chrono::seconds(15);

base::Poisonable<std::optional<std::pair<types::BrowserInfo, base::MonoTime>>>& cache() {
    static base::Poisonable<std::optional<std::pair<types::BrowserInfo, base::MonoTime>>> c;
    return c;
}

std::optional<types::BrowserInfo> known_browser(const Result<std::string>& output) {
    if (!output) return std::nullopt;
    auto info = browser_info_from_output(*output);
    if (!info || info->family == "unsupported") return std::nullopt;
    return *info;
}

}  // namespace

std::string decode_trimmed(std::string_view bytes) {
    std::u32string cps = decode_lossy(bytes);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_white_space(cps[b])) ++b;
    while (e > b && is_white_space(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) put_utf8(out, cps[i]);
    return out;
}

Result<std::string> run_osascript(std::string_view script) {
    auto r = platform::applescript::runner()->run(script);
    if (!r) {
        switch (r.error().stage) {
            case platform::applescript::Stage::start: return base::fail("Failed to start osascript: " + r.error().error);
            case platform::applescript::Stage::write: return base::fail("Failed to write AppleScript: " + r.error().error);
            case platform::applescript::Stage::read:
                return base::fail("Failed to read AppleScript output: " + r.error().error);
        }
    }
    // Bounded runs: a script that outlives its time or floods its output is stopped.
    if (r->timed_out) return base::fail(std::string(kAppleScriptTimedOut));
    if (r->output_limited) return base::fail(std::string(kAppleScriptTooMuchOutput));
    if (r->exited && r->exit_code == 0) return decode_trimmed(r->out);
    std::string err = decode_trimmed(r->err);
    if (err.empty()) return base::fail(std::string(kAppleScriptFailed));
    return base::fail(err);
}

Result<types::BrowserInfo> browser_info_from_output(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t nl = output.find('\n', start);
        std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    types::BrowserInfo info;
    info.bundle_id = lines.empty() ? std::string() : decode_trimmed(lines[0]);
    std::string name = lines.size() > 1 ? decode_trimmed(lines[1]) : std::string();
    if (name.empty()) return base::fail(std::string(kNoBrowserName));
    info.display_name = name;
    info.family = family_of(info.bundle_id, info.display_name);
    return info;
}

types::BrowserInfo current_browser_info() {
    if (auto guard = cache().lock()) {
        if (auto& entry = **guard; entry && base::mono_now() - entry->second <= kCacheLifetime) return entry->first;
    }
    auto provider = platform::default_browser::provider();
    std::optional<types::BrowserInfo> result = known_browser(provider->default_browser_output());
    if (!result) result = known_browser(provider->frontmost_application_output());
    if (!result) result = types::BrowserInfo{"Unknown browser", "", "unsupported"};
    if (auto guard = cache().lock()) **guard = std::make_pair(*result, base::mono_now());
    return *result;
}

Status open_url_in_default_browser(std::string_view url) {
    auto r = platform::default_browser::provider()->open_url(url);
    if (!r) return base::fail("Failed to open URL in the default browser: " + r.error());
    if (*r != 0) return base::fail("Opening " + std::string(url) + " in the default browser failed.");
    return base::ok();
}

void reset_browser_cache_for_testing() {
    if (auto guard = cache().lock()) (**guard).reset();
}

}  // namespace os
