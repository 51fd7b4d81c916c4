#pragma once

namespace base {

// The application's own version, as the updater compares it.
const char* version();

}  // namespace base
