#include "features/browser/api/profile.hpp"

namespace native_agent_browser {

Result<std::string> native_browser_profile(const types::StoragePaths&) {
    return base::fail(std::string(kNoManagedBrowser));
}

}  // namespace native_agent_browser
