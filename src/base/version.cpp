#include "base/version.hpp"

namespace base {

const char* version() { return TAVLINOR_VERSION; }

}  // namespace base
