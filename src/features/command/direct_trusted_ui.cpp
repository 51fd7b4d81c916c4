#include "features/command/direct_trusted_ui.hpp"

#include "platform/shell/shell.hpp"
#include "platform/shell/url.hpp"

namespace native_direct_trusted_ui {

Status check_command_caller(std::string_view label, std::string_view origin, std::string_view path,
                            bool has_credentials) {
    if (label != "main" || has_credentials || (path != "/app" && path != "/app/" && path != "/app.html"))
        return base::fail(std::string(kRequiresMainPage));
    const std::string scheme(platform::shell::kAssetScheme);
    if (origin != scheme + "://localhost" && origin != "http://" + scheme + ".localhost" &&
        origin != "https://" + scheme + ".localhost")
        return base::fail(std::string(kOriginNotAuthorized));
    return base::ok();
}

Status check_caller_url(std::string_view label, const std::optional<std::string>& url) {
    if (!url) return base::fail(std::string(kCannotVerify));
    auto parsed = base::url::parse(*url);
    if (!parsed) return base::fail(std::string(kCannotVerify));
    bool has_credentials = !parsed->username.empty() || parsed->password.has_value();
    return check_command_caller(label, platform::shell::url::origin(*parsed, platform::shell::kAssetScheme),
                                parsed->path, has_credentials);
}

}  // namespace native_direct_trusted_ui
