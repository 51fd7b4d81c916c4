#pragma once
// Preparation arms of the workspace file families, each in the file of its
// module; tool_families.cpp attaches them to the routers.

#include "core/tools/tool_family.hpp"

namespace native_workspace_arms {

// "workspace_find".
Result<std::unique_ptr<native_agent::PreparedAction>> prepare_find(const native_agent::ArmCall& call);

}  // namespace native_workspace_arms
