#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>

#include "features/policy/global_policy.hpp"
#include "features/policy/policy_fixture.hpp"

namespace gp = native_global_policy;
using policy_test::ScopedEnv;
using policy_test::TempRoot;

namespace {

gp::NameSet all_targets() {
    gp::NameSet s;
    for (auto t : gp::policy_targets()) s.emplace(t);
    return s;
}

gp::NameSet without(gp::NameSet s, std::initializer_list<const char*> names) {
    for (auto n : names) s.erase(n);
    return s;
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// ---- reader --------------------------------------------------------------

TEST(PolicyConfigReader, AbsentFileAndOverrideVariable) {
    ScopedEnv env("ZUVODOZE_CONFIG_PATH", nullptr);
    TempRoot root;
    EXPECT_EQ(gp::read_config(root.path()).value(), std::nullopt);
    std::filesystem::create_directory(root.path() + "/zuvodoze");
    EXPECT_EQ(gp::read_config(root.path()).value(), std::nullopt);

    root.write_config("{}");
    {
        ScopedEnv empty("ZUVODOZE_CONFIG_PATH", "");
        EXPECT_EQ(gp::read_config(root.path()).value(), std::optional<std::string>("{}"));
    }
    ScopedEnv set("ZUVODOZE_CONFIG_PATH", root.config_path().c_str());
    EXPECT_EQ(gp::read_config(root.path()).error(), "External policy config override is unsupported; no permissive fallback");
}

TEST(PolicyConfigReader, RefusesLinksOddTypesAndSizes) {
    ScopedEnv env("ZUVODOZE_CONFIG_PATH", nullptr);
    struct Case {
        const char* name;
        std::function<void(const TempRoot&)> plant;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"folder link", [](const TempRoot& r) {
             r.write("real/zuvodoze.json", "{}");
             std::filesystem::create_directory_symlink(r.path() + "/real", r.path() + "/zuvodoze");
         }, "Policy path must not be a symlink"},
        {"file link", [](const TempRoot& r) {
             r.write("real.json", "{}");
             std::filesystem::create_directory(r.path() + "/zuvodoze");
             std::filesystem::create_symlink(r.path() + "/real.json", r.config_path());
         }, "Policy path must not be a symlink"},
        {"folder is a file", [](const TempRoot& r) { r.write("zuvodoze", "x"); }, "Cannot inspect native policy path"},
        {"file is a folder", [](const TempRoot& r) { std::filesystem::create_directories(r.config_path()); },
         "Saved policy requires a regular JSON file up to 64 KiB"},
        {"file is a pipe", [](const TempRoot& r) {
             std::filesystem::create_directory(r.path() + "/zuvodoze");
             ::mkfifo(r.config_path().c_str(), 0600);
         }, "Saved policy requires a regular JSON file up to 64 KiB"},
        {"file is a socket", [](const TempRoot& r) {
             std::filesystem::create_directory(r.path() + "/zuvodoze");
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::string p = r.config_path();
             if (p.size() < sizeof(addr.sun_path)) {
                 std::copy(p.begin(), p.end(), addr.sun_path);
                 ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
             }
             ::close(fd);
         }, "Saved policy requires a regular JSON file up to 64 KiB"},
        {"65537 bytes", [](const TempRoot& r) { r.write_config(std::string(65'537, ' ')); }, "Saved policy requires a regular JSON file up to 64 KiB"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        c.plant(root);
        auto got = gp::read_config(root.path());
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(PolicyConfigReader, ReadsUpToTheLimitAndEmptyFiles) {
    ScopedEnv env("ZUVODOZE_CONFIG_PATH", nullptr);
    TempRoot root;
    root.write_config(std::string(65'536, ' '));
    EXPECT_EQ(gp::read_config(root.path()).value()->size(), 65'536u);
    root.write_config("");
    EXPECT_EQ(gp::read_config(root.path()).value(), std::optional<std::string>(""));
    EXPECT_EQ(gp::allowed_names_for_actor(std::string(""), std::nullopt, true).error(),
              "Saved tool policy requires unambiguous plain JSON; duplicates/JSON5 unsupported");
}

TEST(PolicyStrictReader, Grammar) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"a":1})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        {"{\"a\":1}\n", true},
        {"{\"a\":1} x", false},
        {"{\"a\":1,}", false},
        {"{a:1}", false},
        {"{'a':1}", false},
        {"{\"a\":1} // c", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":\"\xFF\"}", false},
        {"[1e400]", false},
        {nested_arrays(127), true},
        {nested_arrays(128), false},
        {"\t\r\n {} \n", true},
        {"{}\f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gp::Unique::parse(c.text).has_value(), c.ok) << c.text.substr(0, 40);
    auto big = gp::Unique::parse("[18446744073709551615, -1, 1.5]").value();
    EXPECT_TRUE(big[0].is_number_unsigned());
    EXPECT_TRUE(big[1].is_number_integer());
    EXPECT_TRUE(big[2].is_number_float());
}

// ---- allowed names -------------------------------------------------------

TEST(AllowedNames, Results) {
    const gp::NameSet all = all_targets();
    ASSERT_EQ(all.size(), 110u);
    const gp::NameSet workspace = {"workspace_find", "workspace_read", "workspace_create", "workspace_edit_copy",
                                   "workspace_replace_preserved", "workspace_quarantine_preserved",
                                   "workspace_edit_original_content"};
    gp::NameSet no_workspace = all;
    for (auto& w : workspace) no_workspace.erase(w);
    gp::NameSet no_desktop = without(all, {"desktop_action", "desktop_click", "desktop_scroll", "desktop_press", "desktop_text"});
    gp::NameSet zuvodoze_denied = all;
    for (auto& t : all)
        if (gp::matches_entry("group:zuvodoze", t)) zuvodoze_denied.erase(t);
    ASSERT_EQ(zuvodoze_denied.size(), 83u);

    struct Case {
        const char* doc;
        bool main;
        gp::NameSet expected;
    };
    const std::vector<Case> cases = {
        {"{}", true, all},
        {R"({"tools":{"profile":"coding"}})", false,
         {"read", "edit", "exec", "write", "process", "web_fetch", "memory_get", "memory_search"}},
        {R"({"tools":{"profile":"minimal"}})", false, {}},
        {R"({"tools":{"profile":"messaging"}})", true, {}},
        {R"({"tools":{"allow":[]}})", false, all},
        {R"({"tools":{"allow":["  BASH \t"]}})", false, {"exec"}},
        {R"({"tools":{"allow":["group:fs"]}})", false,
         {"read", "write", "edit", "open_existing_document", "reveal_existing_file", "reveal_created_file"}},
        {R"({"tools":{"allow":["apply-patch","nodes"]}})", false, {}},
        {R"({"tools":{"deny":["desktop_*"]}})", false, no_desktop},
        {R"({"tools":{"deny":["group:zuvodoze"]}})", false, zuvodoze_denied},
        {R"({"tools":{"fs":{"workspaceOnly":true}}})", false, no_workspace},
        {R"({"tools":{"fs":{"workspaceOnly":true},"profile":"coding"}})", false,
         {"read", "edit", "exec", "write", "process", "web_fetch", "memory_get", "memory_search"}},
        {R"({"browser":{"headless":true}})", false, without(all, {"browser"})},
        {R"({"browser":{}})", false, all},
        {R"({"hooks":{}})", false, all},
        {R"({"agents":{"list":[{"id":"main","tools":{"deny":["exec"]}}]}})", true, without(all, {"exec"})},
        {R"({"agents":{"list":[{"id":"a"},{"id":"b"}]}})", false, all},
        {R"({"tools":{"subagents":{"tools":{"deny":["*"]}}}})", false, all},
        {R"({"tools":{"allow":["calendar_events"]}})", false, {"calendar_list", "calendar_events"}},
        {R"({"tools":{"allow":["calendar_add"]}})", false, {"calendar_create", "calendar_add"}},
    };
    for (const auto& c : cases) {
        auto got = gp::allowed_names_for_actor(std::string(c.doc), std::nullopt, c.main);
        ASSERT_TRUE(got.has_value()) << c.doc << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.doc;
    }
    EXPECT_EQ(gp::allowed_names_for_actor(std::nullopt, std::nullopt, false).value(), all);
}

TEST(AllowedNames, RefusalsInCheckOrder) {
    std::string list257 = R"({"tools":{"allow":[)";
    std::string list256 = list257;
    for (int i = 0; i < 257; ++i) list257 += std::string(i ? "," : "") + "\"read\"";
    for (int i = 0; i < 256; ++i) list256 += std::string(i ? "," : "") + "\"read\"";
    list257 += "]}}";
    list256 += "]}}";
    EXPECT_EQ(gp::allowed_names_for_actor(list256, std::nullopt, false).value(), gp::NameSet{"read"});

    struct Case {
        std::string doc;
        bool main;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"[]", false, "Saved config must be a JSON object"},
        {R"({"sandbox":{}})", false, "Unknown saved configuration section; native tool policy unavailable"},
        {R"({"$include":"x"})", false, "Unknown saved configuration section; native tool policy unavailable"},
        {R"({"tools":{"$include":"x"}})", false, "Config includes require a supported native importer"},
        {R"({"ui":[{"$include":"x"}]})", false, "Config includes require a supported native importer"},
        {R"({"hooks":{"internal":{"enabled":false}}})", false,
         "Configured hooks requires a native importer; model tools are unavailable"},
        {R"({"acp":[],"plugins":{"a":1}})", false,
         "Configured plugins requires a native importer; model tools are unavailable"},
        {R"({"agents":[]})", false, "Invalid saved agents config"},
        {R"({"agents":{"defaults":1}})", false, "Invalid agent defaults"},
        {R"({"agents":{"list":{}}})", false, "Invalid agent list"},
        {R"({"agents":{"list":[1]}})", false, "Invalid saved agent"},
        {R"({"agents":{"list":[1]}})", true, "Invalid saved main agent"},
        {R"({"agents":{"list":[{"id":"helper"}]}})", true,
         "Saved agent identity or extra settings require an explicit native importer"},
        {R"({"agents":{"list":[{"id":"main","model":"x"}]}})", true,
         "Saved agent identity or extra settings require an explicit native importer"},
        {R"({"agents":{"list":[{"id":"a"},{"id":"b"}]}})", true,
         "Native main actor supports only a single saved main agent"},
        {R"({"agents":{"list":[{"id":"main","tools":{"deny":["exec"]}}]}})", false,
         "Per-agent tool restrictions require a native importer"},
        {R"({"agents":{"defaults":{"sandbox":{"mode":"all"}}}})", true,
         "Active/unknown sandbox restrictions cannot be replaced by unsandboxed native tools"},
        {R"({"agents":{"defaults":{"sandbox":{"mode":"all"}}}})", false,
         "Active/unknown sandbox restrictions cannot be replaced by unsandboxed native tools"},
        {R"({"agents":{"list":[{"id":"main","tools":[]}]}})", true, "Invalid saved main agent tools"},
        {R"({"agents":{"list":[{"id":"main","tools":{"fs":{}}}]}})", true,
         "Complex saved main-agent tools require a native importer"},
        {R"({"tools":[]})", false, "Invalid global tools policy"},
        {R"({"tools":{"alsoAllow":[]}})", false, "Complex global tools policy is unsupported; no fallback"},
        {R"({"tools":{"fs":true}})", false, "Invalid global file-tool scope"},
        {R"({"tools":{"fs":{"workspaceOnly":false}}})", false, "Only global fs.workspaceOnly=true is supported"},
        {R"({"tools":{"fs":{"workspaceOnly":true},"profile":"minimal"}})", false,
         "File scope with this profile requires explicit profile-expansion support"},
        {R"({"tools":{"subagents":{}}})", true, "Only subagents.tools.deny is supported"},
        {R"({"tools":{"byProvider":[]}})", false, "Invalid saved provider policy"},
        {R"({"tools":{"byProvider":{"openai":{}}}})", false,
         "Saved provider restrictions require a verified OpenAI host model; local/unknown provider unsupported"},
        {R"({"tools":{"profile":1}})", false, "Invalid saved profile"},
        {R"({"tools":{"profile":"strict"}})", true, "Unsupported saved tools profile"},
        {R"({"tools":{"allow":"read"}})", false, "Invalid saved allow/deny list"},
        {list257, false, "Saved tool list too long"},
        {R"({"tools":{"deny":[1]}})", false, "Saved tool names must be strings"},
        {R"({"tools":{"allow":["wíndow"]}})", false, "Unsupported saved tool name"},
        {R"({"tools":{"allow":["window_focus"]}})", false,
         "Unknown/plugin/pattern tool restriction is unsupported, not ignored"},
        {R"({"tools":{"allow":["group:zuvodoze"]}})", false,
         "Unknown/plugin/pattern tool restriction is unsupported, not ignored"},
        {R"({"tools":{"deny":["zzz_*"]}})", false,
         "Only a known native-tool deny prefix with one trailing wildcard is supported"},
        {R"({"tools":{"deny":["desk**"]}})", false,
         "Only a known native-tool deny prefix with one trailing wildcard is supported"},
        {R"({"tools":{"deny":["plugin-x"]}})", false, "Unsupported deny restriction"},
        {R"({"tools":{"allow":["read"],"allow":["write"]}})", false,
         "Saved tool policy requires unambiguous plain JSON; duplicates/JSON5 unsupported"},
    };
    for (const auto& c : cases) {
        auto got = gp::allowed_names_for_actor(c.doc, std::nullopt, c.main);
        ASSERT_FALSE(got.has_value()) << c.doc;
        EXPECT_EQ(got.error(), c.error) << c.doc;
    }
}

TEST(AllowedNames, ProviderLayers) {
    const std::string doc =
        R"({"tools":{"byProvider":{"openai/gpt-4.1":{"allow":["read"]},"openai":{"allow":["write"]}}}})";
    EXPECT_EQ(gp::allowed_names_for_actor(doc, std::string("gpt-4.1"), true).value(), gp::NameSet{"read"});
    EXPECT_EQ(gp::allowed_names_for_actor(doc, std::string("gpt-5"), true).value(), gp::NameSet{"write"});
    // An invalid host model counts as none.
    EXPECT_FALSE(gp::allowed_names_for_actor(doc, std::string("GPT-5"), true).has_value());
    EXPECT_EQ(gp::allowed_names_for_actor(R"({"tools":{"byProvider":{"OpenAI":{}}}})", std::string("gpt-5"), true).error(),
              "Noncanonical/unknown provider policy key requires a native importer");
    EXPECT_EQ(gp::allowed_names_for_actor(R"({"tools":{"byProvider":{"openai":[]}}})", std::string("gpt-5"), true).error(),
              "Invalid provider layer");
    EXPECT_EQ(gp::allowed_names_for_actor(R"({"tools":{"byProvider":{"openai":{"fs":{}}}}})", std::string("gpt-5"), true)
                  .error(),
              "Complex provider policy requires a native importer");
}

TEST(AllowedNames, TargetMapping) {
    EXPECT_EQ(gp::target("command").value(), "exec");
    EXPECT_EQ(gp::target("window_focus").value(), "window_focus");
    for (const char* bad : {"exec", "grep", "Read", "tool_schema"})
        EXPECT_EQ(gp::target(bad).error(), "Unsupported native policy target") << bad;
}

// ---- child allowances ----------------------------------------------------

TEST(ChildAllowances, Results) {
    struct Case {
        std::optional<std::string> doc;
        gp::NameSet expected;
    };
    gp::NameSet capable = gp::child_capable();
    gp::NameSet github_free = {"read", "edit", "exec", "write", "process", "browser", "web_fetch"};
    const std::vector<Case> cases = {
        {std::nullopt, capable},
        {R"({"tools":{"profile":"coding"}})", {"read", "edit", "exec", "write", "process", "web_fetch"}},
        {R"({"tools":{"subagents":{"tools":{"deny":["group:runtime"]}}}})", without(capable, {"exec", "process"})},
        {R"({"tools":{"subagents":{"tools":{"deny":["*"]}}}})", {}},
        {R"({"tools":{"subagents":{"tools":{"deny":["github_*"]}}}})", github_free},
        {R"({"agents":{"defaults":{}}})", capable},
    };
    for (const auto& c : cases) {
        auto got = gp::child_allowed(c.doc, std::nullopt);
        ASSERT_TRUE(got.has_value()) << c.doc.value_or("(none)") << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.doc.value_or("(none)");
    }
    ASSERT_EQ(capable.size(), 21u);
}

TEST(ChildAllowances, Refusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "Invalid child policy JSON"},
        {"[]", "Invalid child configuration"},
        {R"({"bindings":[]})", "Child bindings authority is unsupported"},
        {R"({"commands":{},"session":{}})", "Child session authority is unsupported"},
        {R"({"agents":1})", "Invalid child agents configuration"},
        {R"({"agents":{"routing":{}}})", "Unknown child agent selection settings"},
        {R"({"agents":{"defaults":{"model":"x"}}})", "Child defaults/model/workspace/sandbox/bootstrap overrides are unsupported"},
        {R"({"tools":{"profile":"strict"}})", "Unsupported saved tools profile"},
        {R"({"tools":{"subagents":[]}})", "Invalid child tool restrictions"},
        {R"({"tools":{"subagents":{}}})", "Only subagents.tools.deny is supported"},
        {R"({"tools":{"subagents":{"tools":1}}})", "Invalid child tools"},
        {R"({"tools":{"subagents":{"tools":{"allow":[]}}}})", "Child allow/alsoAllow/other settings require an importer"},
        {R"({"tools":{"subagents":{"tools":{"deny":[],"alsoAllow":[]}}}})",
         "Child allow/alsoAllow/other settings require an importer"},
        {R"({"tools":{"subagents":{"tools":{"deny":"x"}}}})", "Child deny must be an array"},
        {R"({"tools":{"subagents":{"tools":{"deny":[true]}}}})", "Child deny names must be strings"},
    };
    for (const auto& [doc, error] : cases) {
        auto got = gp::child_allowed(doc, std::nullopt);
        ASSERT_FALSE(got.has_value()) << doc;
        EXPECT_EQ(got.error(), error) << doc;
    }
    EXPECT_TRUE(gp::allowed_names_for_actor(std::string(R"({"bindings":[]})"), std::nullopt, true).has_value());
}

// ---- upgrade projection --------------------------------------------------

TEST(UpgradeProjection, EligibleAndCanonical) {
    auto only = gp::upgrade_projection(R"({"hooks":{"internal":{"enabled":false}}})").value();
    EXPECT_EQ(only.bytes, R"({"hooks":{}})");
    EXPECT_EQ(only.allowed.size(), 110u);

    auto a = gp::upgrade_projection(
                 R"({"tools":{"profile":"coding"},"hooks":{"internal":{"enabled":false}},"ui":{"b":"é/\u0001\n","a":1.5}})")
                 .value();
    auto b = gp::upgrade_projection(
                 "{ \"ui\" : {\"a\": 1.5, \"b\": \"\xC3\xA9/\\u0001\\n\"},\n \"hooks\":{\"internal\":{\"enabled\":false}},"
                 " \"tools\":{\"profile\":\"coding\"} }")
                 .value();
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.bytes, "{\"hooks\":{},\"tools\":{\"profile\":\"coding\"},\"ui\":{\"a\":1.5,\"b\":\"\xC3\xA9/\\u0001\\n\"}}");
    EXPECT_EQ(a.allowed.size(), 8u);
}

TEST(UpgradeProjection, Refusals) {
    const std::string eligible = "Only exact hooks.internal.enabled=false with no other hook fields is eligible";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(65'537, ' '), "Policy exceeds64KiB"},
        {R"({"hooks":{},"hooks":{}})", "Ambiguous or malformed policy; no transition"},
        {"[]", "Policy must be object"},
        {"{}", eligible},
        {R"({"hooks":{"internal":{"enabled":true}}})", eligible},
        {R"({"hooks":{"internal":{"enabled":0}}})", eligible},
        {R"({"hooks":{"internal":{"enabled":"false"}}})", eligible},
        {R"({"hooks":{"internal":{"enabled":false,"x":1}}})", eligible},
        {R"({"hooks":{"internal":{"enabled":false},"other":{}}})", eligible},
        {R"({"hooks":{"internal":{"enabled":false}},"plugins":{"a":{}}})",
         "Configured plugins requires a native importer; model tools are unavailable"},
    };
    for (const auto& [doc, error] : cases) {
        auto got = gp::upgrade_projection(doc);
        ASSERT_FALSE(got.has_value()) << doc.substr(0, 60);
        EXPECT_EQ(got.error(), error) << doc.substr(0, 60);
    }
}
