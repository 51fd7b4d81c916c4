#include "features/shell/browser.hpp"

#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "base/poisonable.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/applescript.hpp"
#include "platform/default_browser.hpp"

namespace os {

namespace {

std::string family_of(const std::string& bundle_id, const std::string& name) {
    const std::string b = base::text::ascii_lower(bundle_id), n = base::text::ascii_lower(name);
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
    return std::string(base::text::trim(base::utf8::lossy(bytes)));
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
