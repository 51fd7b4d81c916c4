#include "core/ipc/caller.hpp"

#include <string>

#include "core/ipc/ipc.hpp"
#include "platform/shell/url.hpp"

namespace native_agent_core {

Status verify_main_origin(std::string_view label, std::string_view origin, std::string_view path,
                          bool has_credentials) {
    const std::string scheme(platform::shell::kAssetScheme);
    auto refuse = [] { return base::fail(std::string(kMainPageRequired)); };
    if (label != "main") return refuse();
    if (has_credentials) return refuse();
    if (path != "/app.html" && path != "/app/" && path != "/app") return refuse();
    if (origin != "https://" + scheme + ".localhost" && origin != "http://" + scheme + ".localhost" &&
        origin != scheme + "://localhost")
        return refuse();
    return base::ok();
}

}  // namespace native_agent_core

namespace native_agent {

Status verify_main(const platform::shell::WebviewWindow& window) {
    if (!window.url) return base::fail(std::string(kCannotVerifyCaller));
    auto url = base::url::parse(*window.url);
    if (!url) return base::fail(std::string(kCannotVerifyCaller));
    bool has_credentials = !url->username.empty() || url->password.has_value();
    return native_agent_core::verify_main_origin(
        window.label, platform::shell::url::origin(*url, platform::shell::kAssetScheme), url->path, has_credentials);
}

}  // namespace native_agent

namespace ipc {

Status Caller::verify(const Call& call) const {
    switch (kind_) {
        case Kind::any: return base::ok();
        case Kind::main_page: return native_agent::verify_main(call.window());
        default: return check_(call);  // the owner's check, present by registration
    }
}

}  // namespace ipc
