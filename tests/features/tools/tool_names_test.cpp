#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/tools/tool_names.hpp"

using native_agent_core::is_supported_tool_name;
using native_agent_core::kToolNames;

TEST(ToolNames, TableIsWellFormedAndOrdered) {
    std::set<std::string_view> seen;
    for (std::string_view name : kToolNames) {
        EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
        EXPECT_GE(name.size(), 3u) << name;
        EXPECT_LE(name.size(), 31u) << name;
        for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << name;
    }
    EXPECT_EQ(kToolNames.front(), "task_plan");
    EXPECT_EQ(kToolNames[62], "tool_schema");
    EXPECT_EQ(kToolNames[90], "command");
    EXPECT_EQ(kToolNames.back(), "workspace_edit_original_content");
}

TEST(ToolNames, ExactBytesOnly) {
    for (const char* name : {"read", "tool_schema", "mcp", "workspace_edit_original_content"})
        EXPECT_TRUE(is_supported_tool_name(name)) << name;
    for (const char* name : {"Read", " read", "read ", "", "bash", "exec", "rea", "reads"})
        EXPECT_FALSE(is_supported_tool_name(name)) << '"' << name << '"';
    EXPECT_FALSE(is_supported_tool_name(std::string_view("read\0", 5)));
}
