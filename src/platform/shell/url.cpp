#include "platform/shell/url.hpp"

namespace platform::shell::url {

std::string origin(const base::url::Url& u, std::string_view asset_scheme) {
    if (u.scheme == asset_scheme && u.host == "localhost" && !u.port) {
        std::string out(asset_scheme);
        out.append("://localhost");
        return out;
    }
    if (u.host && (u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" ||
                   u.scheme == "ftp")) {
        std::string out = u.scheme;
        out.append("://").append(*u.host);
        if (u.port) out.append(":").append(std::to_string(*u.port));
        return out;
    }
    return "null";
}

}  // namespace platform::shell::url
