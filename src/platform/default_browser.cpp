#include "platform/default_browser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/applescript.hpp"
#include "base/text.hpp"

namespace platform::default_browser {

const std::string_view kDefaultBrowserScript = R"(
use framework "AppKit"
use framework "Foundation"
use scripting additions

set workspace to current application's NSWorkspace's sharedWorkspace()
set targetUrl to current application's NSURL's URLWithString:"https://www.example.com/"
set appUrl to workspace's URLForApplicationToOpenURL:targetUrl
if appUrl is missing value then
  error "No default browser configured."
end if

set bundle to current application's NSBundle's bundleWithURL:appUrl
set bundleId to bundle's bundleIdentifier() as text
set appName to (workspace's localizedNameForApplication:appUrl) as text
return bundleId & linefeed & appName
)";

const std::string_view kFrontmostApplicationScript = R"(
use framework "AppKit"
use scripting additions

set workspace to current application's NSWorkspace's sharedWorkspace()
set frontApp to workspace's frontmostApplication()
if frontApp is missing value then
  error "No frontmost application."
end if

set bundleId to (frontApp's bundleIdentifier()) as text
set appName to (frontApp's localizedName()) as text
return bundleId & linefeed & appName
)";

namespace {

std::vector<std::filesystem::path> application_dirs() {
    std::vector<std::filesystem::path> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/') {
        dirs.emplace_back(std::filesystem::path(data_home) / "applications");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    }
    std::string data_dirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
    std::stringstream ss(data_dirs);
    for (std::string d; std::getline(ss, d, ':');)
        if (!d.empty() && d[0] == '/') dirs.emplace_back(std::filesystem::path(d) / "applications");
    return dirs;
}

}  // namespace

std::optional<std::string> desktop_entry_name(std::string_view desktop_id) {
    // An id names a file: "vendor-app.desktop" may also live as "vendor/app.desktop".
    if (desktop_id.empty() || desktop_id.find('/') != std::string_view::npos || desktop_id.starts_with("."))
        return std::nullopt;
    std::vector<std::string> candidates{std::string(desktop_id)};
    for (std::size_t dash = desktop_id.find('-'); dash != std::string_view::npos; dash = desktop_id.find('-', dash + 1)) {
        std::string nested(desktop_id);
        nested[dash] = '/';
        candidates.push_back(nested);
    }
    for (const auto& dir : application_dirs()) {
        for (const auto& rel : candidates) {
            std::ifstream in(dir / rel);
            if (!in) continue;
            bool in_entry = false;
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.starts_with("[")) {
                    in_entry = line == "[Desktop Entry]";
                    continue;
                }
                if (in_entry && line.starts_with("Name=")) return std::string(base::text::trim_ascii(line.substr(5), base::text::Ascii::c_space));
            }
            return std::nullopt;  // the first file found decides
        }
    }
    return std::nullopt;
}

Result<std::string> LinuxProvider::default_browser_output() {
    applescript::ProgramLimits limits;
    limits.time_limit = std::chrono::seconds(10);
    limits.output_limit = 64 * 1024;
    auto r = applescript::run_program({"xdg-settings", "get", "default-web-browser"}, std::nullopt, limits);
    if (!r) return base::fail("Failed to start xdg-settings: " + r.error().error);
    if (!r->exited || r->exit_code != 0) return base::fail(std::string(base::text::trim_ascii(r->err, base::text::Ascii::c_space)));
    std::string id = std::string(base::text::trim_ascii(r->out, base::text::Ascii::c_space));
    if (id.empty()) return base::fail("No default browser configured.");
    auto name = desktop_entry_name(id);
    if (!name) return base::fail("No desktop entry for " + id);
    return id + "\n" + *name;
}

Result<std::string> LinuxProvider::frontmost_application_output() {
    auto r = applescript::runner()->run(kFrontmostApplicationScript);
    if (!r) return base::fail(r.error().error);
    if (!r->exited || r->exit_code != 0) return base::fail(r->err);
    return r->out;
}

OpenResult LinuxProvider::open_url(std::string_view url) {
    applescript::ProgramLimits limits;
    limits.capture = false;  // the opener's streams are the application's
    limits.time_limit = std::chrono::seconds(30);
    auto r = applescript::run_program({"xdg-open", std::string(url)}, std::nullopt, limits);
    if (!r) return base::fail(r.error().error);
    return r->exited ? r->exit_code : -1;
}

std::vector<std::string> SimulatedProvider::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}
int SimulatedProvider::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}
Result<std::string> SimulatedProvider::default_browser_output() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return default_output ? *default_output : base::fail("No default browser configured.");
}
Result<std::string> SimulatedProvider::frontmost_application_output() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return frontmost_output ? *frontmost_output : base::fail("No frontmost application.");
}
OpenResult SimulatedProvider::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    if (open_error) return base::fail(*open_error);
    opened_.emplace_back(url);
    return open_exit_code;
}

Status SimulatedProvider::apply(const nlohmann::json& line) {
    auto output = [](const nlohmann::json& j) -> std::optional<Result<std::string>> {
        if (j.is_null()) return std::nullopt;
        if (j.is_string()) return Result<std::string>(j.get<std::string>());
        if (j.is_object() && j.contains("error")) return Result<std::string>(base::fail(j["error"].get<std::string>()));
        return std::nullopt;
    };
    try {
        std::lock_guard lock(mutex_);
        if (line.contains("default")) default_output = output(line["default"]);
        if (line.contains("frontmost")) frontmost_output = output(line["frontmost"]);
        if (line.contains("openExitCode")) open_exit_code = line["openExitCode"].get<int>();
        if (line.contains("openError"))
            open_error = line["openError"].is_null() ? std::nullopt
                                                     : std::optional<std::string>(line["openError"].get<std::string>());
    } catch (const nlohmann::json::exception& e) {
        return base::fail(std::string("bad default-browser script: ") + e.what());
    }
    return base::ok();
}

namespace {
std::mutex& provider_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Provider>& provider_slot() {
    static std::shared_ptr<Provider> p = std::make_shared<LinuxProvider>();
    return p;
}
}  // namespace

std::shared_ptr<Provider> provider() {
    std::lock_guard lock(provider_mutex());
    return provider_slot();
}
void set_provider(std::shared_ptr<Provider> p) {
    std::lock_guard lock(provider_mutex());
    provider_slot() = p ? std::move(p) : std::make_shared<LinuxProvider>();
}

}  // namespace platform::default_browser
