#pragma once
// The agent tool-name table as the reply reader needs it: exact, byte-for-byte
// membership. The tool registry owns the table's meaning; this is the lookup
// the model protocol performs on every tool directive.

#include <span>
#include <string_view>

namespace providers::tool_names {

// All 120 names, in table order.
std::span<const std::string_view> all();

// True when `name` equals one entry exactly (no trimming, no case folding).
bool is_supported_tool_name(std::string_view name);

}  // namespace providers::tool_names
