#include "features/remote/api/remote_agent.hpp"

namespace native_remote_agent {

std::optional<std::string> prompt_line() { return std::nullopt; }

}  // namespace native_remote_agent
