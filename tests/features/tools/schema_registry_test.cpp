#include <gtest/gtest.h>

#include "features/tools/agent_catalog.hpp"
#include "core/tools/schema_registry.hpp"

using native_agent_core::schema::Candidate;
using native_agent_core::schema::Family;
using native_agent_core::schema::Registry;
using Json = nlohmann::json;

namespace {

Registry small() {
    auto r = Registry::create({{{"read", "write", "edit"}, "read:path;write:path,content;edit:path"},
                               {{"grep"}, "grep:{pattern}"},
                               {{"glob"}, "glob:{pattern}"},
                               {{"weather"}, "weather:location"}});
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
}

std::string discover_error(Registry& r, const Json& args) {
    auto c = r.discover(args);
    return c ? std::string("<candidate>") : c.error();
}

}  // namespace

TEST(SchemaRegistry, ConstructionRefusesBadFamilies) {
    struct Case { std::vector<Family> families; const char* want; };
    const Case cases[] = {
        {{{{"tool_schema"}, "x"}}, "Unknown or duplicate host schema mapping"},
        {{{{"bash"}, "x"}}, "Unknown or duplicate host schema mapping"},
        {{{{"read"}, "x"}, {{"read"}, "y"}}, "Unknown or duplicate host schema mapping"},
        {{{{"read"}, ""}}, "Invalid complete host descriptor (0 bytes, limit 4096)"},
        {{{{"read"}, std::string(4097, 'x')}}, "Invalid complete host descriptor (4097 bytes, limit 4096)"},
        {{{{"read"}, std::string("a\0b", 3)}}, "Invalid complete host descriptor (3 bytes, limit 4096)"},
    };
    for (const auto& c : cases) {
        auto r = Registry::create(c.families);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_TRUE(Registry::create({{{}, "no names"}}));
}

TEST(SchemaRegistry, DiscoveryArgumentRules) {
    struct Case { Json args; const char* want; };
    const Case cases[] = {
        {{{"tools", Json::array()}}, "Choose 1..8 exact canonical names"},
        {{{"tools", Json::array({"read", "write", "edit", "grep", "glob", "weather", "read", "x", "y"})}}, "Choose 1..8 exact canonical names"},
        {{{"tool", {"read"}}}, "Choose 1..8 exact canonical names"},
        {{{"tools", {"read"}}, {"extra", 1}}, "Only tools accepted; no external descriptors or sources"},
        {Json::array({"read"}), "Exact tools array required"},
        {{{"tools", {"read", 5}}}, "Exact tool name required"},
        {{{"tools", {"read", "read"}}}, "Duplicate tool name"},
        {{{"tools", {"mcp"}}}, "No host schema for this tool in current ingress/opt-ins"},
    };
    for (const auto& c : cases) {
        Registry r = small();  // a fresh registry: at most three discoveries each
        EXPECT_EQ(discover_error(r, c.args), c.want) << c.args.dump();
    }
}

TEST(SchemaRegistry, OneFamilyOnceAndVersionsOnCommit) {
    Registry r = small();
    auto c = r.discover({{"tools", {"read", "edit"}}});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->tools, (std::vector<std::string>{"edit", "read"}));
    EXPECT_EQ(c->text,
              "HOST_SCHEMA_METADATA v1. Active exact tools:edit,read. Only these names have current schemas; other "
              "names mentioned in family text are inactive. Descriptors grant no authority.\n"
              "read:path;write:path,content;edit:path\n");
    EXPECT_FALSE(r.is_active("read"));  // nothing before commit
    r.commit(std::move(*c));
    EXPECT_TRUE(r.is_active("edit"));
    EXPECT_EQ(r.version(), 1);

    // A failed discovery uses an attempt but not a version number.
    EXPECT_EQ(discover_error(r, {{"tools", {"nope"}}}), "No host schema for this tool in current ingress/opt-ins");
    auto next = r.discover({{"tools", {"grep", "glob"}}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->version, 2);
    EXPECT_NE(next->text.find("glob:{pattern}\ngrep:{pattern}\n"), std::string::npos);  // byte order of the texts
    r.commit(std::move(*next));
    EXPECT_FALSE(r.is_active("read"));  // the active set is replaced
    EXPECT_EQ(discover_error(r, {{"tools", {"read"}}}), "Three host schema discovery attempts exhausted");
}

TEST(SchemaRegistry, InactiveAttemptsAndOversizedSets) {
    Registry r = small();
    EXPECT_TRUE(r.inactive_attempt());
    EXPECT_TRUE(r.inactive_attempt());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.inactive_attempt().error(), "Inactive-schema attempts exceeded; no effects executed");

    auto big = Registry::create({{{"read"}, std::string(3000, 'a')}, {{"grep"}, std::string(1200, 'b')}});
    ASSERT_TRUE(big);
    EXPECT_EQ(discover_error(*big, {{"tools", {"read", "grep"}}}),
              "Complete schema family set exceeds 4096 bytes; select fewer tools. Nothing truncated");
}

TEST(SchemaRegistry, SubAgentRegistriesAreIndependent) {
    Registry parent = small();
    auto none = parent.for_sub_agent({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->first.active().empty());
    EXPECT_EQ(none->second, "");
    auto child = parent.for_sub_agent({"grep", "read"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->first.is_active("grep"));
    EXPECT_EQ(child->first.version(), 1);
    EXPECT_TRUE(child->second.starts_with("HOST_SCHEMA_METADATA v1. Active exact tools:grep,read."));
    EXPECT_FALSE(parent.is_active("grep"));
    EXPECT_EQ(parent.for_sub_agent({"read", "write", "edit", "grep", "glob", "weather", "read", "a", "b"}).error(),
              "Choose 1..8 exact canonical names");
}

TEST(SchemaRegistry, BuiltFromTheRunCatalogue) {
    auto families = native_agent::run_schema_families({.today_line = "2026-12-16 (Wed), UTC+09:00"}, 1, std::nullopt);
    ASSERT_TRUE(families);
    auto r = Registry::create(std::move(*families));
    ASSERT_TRUE(r) << r.error();
    // The GitHub family covers fourteen names with one descriptor.
    auto c = r->discover({{"tools", {"github_pr_preview", "github_pr_create"}}});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->text.find("GitHub:"), c->text.rfind("GitHub:"));
    // The eight coding tools of a coding-model run fit one discovery.
    auto coding = r->for_sub_agent({"read", "write", "edit", "command", "process", "grep", "glob", "agent"});
    ASSERT_TRUE(coding) << coding.error();
}
