#pragma once

#include <string>

namespace types {

// The browser the user works with.
struct BrowserInfo {
    std::string display_name;
    std::string bundle_id;
    std::string family;  // "safari", "chromium", "firefox" or "unsupported"

    bool operator==(const BrowserInfo&) const = default;
};

}  // namespace types
