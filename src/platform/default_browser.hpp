#pragma once
// Which browser the user works with, and opening a web address in it.
//
// Each query answers with the two-line text "<application id>\n<display name>"
// that the browser-family reader expects. On Linux the default browser comes
// from `xdg-settings get default-web-browser` and the Name of its .desktop
// entry (the desktop-file id stands as the application id); Linux has no
// frontmost-application query, so that one goes through the AppleScript runner
// and fails there. Addresses open with `xdg-open`.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace platform::default_browser {

// The outcome of handing an address to the opener: its exit code, or the
// text of why it could not be run.
using OpenResult = Result<int>;

class Provider {
public:
    virtual ~Provider() = default;
    virtual Result<std::string> default_browser_output() = 0;
    virtual Result<std::string> frontmost_application_output() = 0;
    // Opens the address without raising the browser; waits for the opener.
    virtual OpenResult open_url(std::string_view url) = 0;
};

// The fixed AppleScript programs of the two queries.
extern const std::string_view kDefaultBrowserScript;
extern const std::string_view kFrontmostApplicationScript;

class LinuxProvider : public Provider {
public:
    Result<std::string> default_browser_output() override;
    Result<std::string> frontmost_application_output() override;
    OpenResult open_url(std::string_view url) override;
};

// The Name= of a desktop entry's [Desktop Entry] group, looked up by id in the
// XDG application folders; none when not found.
std::optional<std::string> desktop_entry_name(std::string_view desktop_id);

class SimulatedProvider : public Provider {
public:
    std::optional<Result<std::string>> default_output;     // none: "no default browser"
    std::optional<Result<std::string>> frontmost_output;
    int open_exit_code = 0;
    std::optional<std::string> open_error;                 // the opener cannot be run

    std::vector<std::string> opened() const;
    int queries() const;
    // Reads the headless `simulate` line for the service "default_browser".
    Status apply(const nlohmann::json& line);

    Result<std::string> default_browser_output() override;
    Result<std::string> frontmost_application_output() override;
    OpenResult open_url(std::string_view url) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    int queries_ = 0;
};

std::shared_ptr<Provider> provider();
void set_provider(std::shared_ptr<Provider> provider);  // nullptr restores the Linux provider

}  // namespace platform::default_browser
