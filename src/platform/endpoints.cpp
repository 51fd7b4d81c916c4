#include "platform/endpoints.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace platform::endpoints {

namespace {

std::string_view host_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

bool is_loopback_url(std::string_view url) {
    if (!(url.starts_with("http://") || url.starts_with("https://"))) return false;
    auto host = host_of(url);
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

Result<std::string> base_url(std::string_view service, std::string_view production) {
    const char* file = std::getenv("TAVLINOR_ENDPOINTS");
    std::string url(production);
    if (file && *file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return base::fail("Cannot read the service address file named by TAVLINOR_ENDPOINTS.");
        std::stringstream text;
        text << in.rdbuf();
        auto map = nlohmann::json::parse(text.str(), nullptr, false);
        if (!map.is_object()) return base::fail("The service address file named by TAVLINOR_ENDPOINTS is not a JSON object.");
        auto it = map.find(std::string(service));
        if (it != map.end()) {
            if (!it->is_string()) return base::fail("The service address for " + std::string(service) + " is not a text.");
            url = it->get<std::string>();
        }
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!(url.starts_with("https://") || (url.starts_with("http://") && is_loopback_url(url))))
        return base::fail("The service address for " + std::string(service) +
                          " must use https (plain http only on loopback).");
    return url;
}

std::optional<std::filesystem::path> extra_ca_file() {
    const char* file = std::getenv("TAVLINOR_EXTRA_CA");
    if (!file || !*file) return std::nullopt;
    return std::filesystem::path(file);
}

}  // namespace platform::endpoints
