#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/ipc/ipc.hpp"
#include "support/harness.hpp"
#include "features/policy/guardrails.hpp"
#include "features/policy/policy_fixture.hpp"
#include "core/vault/state.hpp"


namespace ng = native_guardrails;
using nlohmann::json;
using policy_test::ScopedEnv;
using policy_test::TempRoot;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

// ---- record and file -----------------------------------------------------

TEST(GuardrailsRecord, ValidationCountsCharactersNotBytes) {
    struct Case {
        ng::Guardrails record;
        std::optional<std::string> error;
    };
    auto with = [](auto f) { ng::Guardrails g; f(g); return g; };
    const std::vector<Case> cases = {
        {with([](auto& g) { g.scope = repeat("\xED\x95\x9C", 2000); }), std::nullopt},  // 2000 Hangul, 6000 bytes
        {with([](auto& g) { g.scope = repeat("\xF0\x9F\x98\x80", 2001); }),
         "Keep Scope of work to 2000 characters or fewer."},
        {with([](auto& g) { g.allowed = repeat("a", 2001); }), "Keep Allowed to 2000 characters or fewer."},
        {with([](auto& g) { g.forbidden = repeat("\xC3\xA9", 2001); }), "Keep Not allowed to 2000 characters or fewer."},
        {with([](auto& g) { g.blocked_tools = {"mcp", "tool_schema", "browser"}; }), std::nullopt},
        {with([](auto& g) { g.blocked_tools = {"Browser"}; }), "Unknown tool: Browser"},
        {with([](auto& g) { g.max_tool_calls = 0; }), "Set the actions per task between 1 and 50."},
        {with([](auto& g) { g.max_tool_calls = 51; }), "Set the actions per task between 1 and 50."},
        {with([](auto& g) { g.max_tool_calls = 50; }), std::nullopt},
        {with([](auto& g) { g.max_tool_calls = 1; }), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto got = cases[i].record.validate();
        if (cases[i].error) EXPECT_EQ(policy_test::error_of(got), *cases[i].error) << i;
        else EXPECT_TRUE(got.has_value()) << i << ": " << got.error();
    }
}

TEST(GuardrailsFile, SaveWritesPrettyOwnerOnlyAndLoadFallsBack) {
    TempRoot vault;
    EXPECT_EQ(ng::load(vault.path()), ng::Guardrails{});
    ng::Guardrails g;
    g.mode = ng::Mode::acceptEdits;
    g.scope = "docs";
    g.blocked_tools = {"browser"};
    g.max_tool_calls = 5;
    ASSERT_TRUE(ng::save(vault.path(), g).has_value());
    EXPECT_EQ(vault.read("native-guardrails-v1.json"),
              "{\n  \"mode\": \"acceptEdits\",\n  \"scope\": \"docs\",\n  \"allowed\": \"\",\n  \"forbidden\": \"\",\n"
              "  \"blockedTools\": [\n    \"browser\"\n  ],\n  \"maxToolCalls\": 5\n}");
    struct stat st {};
    ASSERT_EQ(::stat((vault.path() + "/native-guardrails-v1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ng::load(vault.path()), g);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(vault.path()), {}), 1);

    // A hand-edited file with an unknown member or a too-long text is ignored as a whole.
    for (const char* bad : {R"({"mode":"plan","notes":"x"})", R"({"mode":"plan","mode":"plan"})",
                            R"({"maxToolCalls":99})", "not json"}) {
        vault.write("native-guardrails-v1.json", bad);
        EXPECT_EQ(ng::load(vault.path()), ng::Guardrails{}) << bad;
    }
    vault.write("native-guardrails-v1.json", R"({"scope":"only"})");
    EXPECT_EQ(ng::load(vault.path()).scope, "only");

    // A folder that cannot take the temporary file: the old file stays.
    ASSERT_TRUE(ng::save(vault.path(), g).has_value());
    ::chmod(vault.path().c_str(), 0500);
    if (::access((vault.path() + "/x").c_str(), F_OK) != 0 && ::geteuid() != 0) {
        EXPECT_EQ(policy_test::error_of(ng::save(vault.path(), ng::Guardrails{})), "Could not save the guardrails.");
        EXPECT_EQ(ng::load(vault.path()), g);
    }
    ::chmod(vault.path().c_str(), 0700);
    EXPECT_EQ(policy_test::error_of(ng::save(vault.path(), [] { ng::Guardrails b; b.max_tool_calls = 0; return b; }())),
              "Set the actions per task between 1 and 50.");
    EXPECT_EQ(ng::load(vault.path()), g);
}

TEST(GuardrailsFile, ConcurrentModeAndRuleSavesKeepBoth) {
    TempRoot vault;
    for (int round = 0; round < 20; ++round) {
        ng::Guardrails rules;
        rules.scope = "round " + std::to_string(round);
        const ng::Mode mode = round % 2 ? ng::Mode::plan : ng::Mode::auto_;
        std::thread a([&] { ASSERT_TRUE(ng::save_rules(vault.path(), rules).has_value()); });
        std::thread b([&] { ASSERT_TRUE(ng::save_mode(vault.path(), mode).has_value()); });
        a.join();
        b.join();
        auto stored = ng::load(vault.path());
        EXPECT_EQ(stored.scope, rules.scope);
        EXPECT_EQ(stored.mode, mode);
    }
}

// ---- gate ----------------------------------------------------------------

TEST(GuardrailGate, ModeTable) {
    using O = ng::Outcome;
    const json none = json::object();
    struct Case {
        const char* tool;
        json args;
        json summary;
        std::array<O, 4> expected;  // manual, acceptEdits, auto, plan
    };
    const json install = {{"install", true}};
    const std::vector<Case> cases = {
        {"team_report", none, install, {O::Run, O::Run, O::Run, O::Run}},
        {"team_delegate", none, none, {O::Run, O::Run, O::Run, O::Refuse}},
        {"web_search", none, none, {O::Run, O::Run, O::Run, O::Run}},
        {"web_search", none, install, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"read", none, none, {O::Ask, O::Ask, O::Run, O::Run}},
        {"read", none, install, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"write", none, none, {O::Ask, O::Run, O::Run, O::Refuse}},
        {"command", {{"command", "ls -la"}}, none, {O::Ask, O::Ask, O::Run, O::Refuse}},
        {"command", {{"command", "RM -RF /tmp/x"}}, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"command", {{"command", "Chmod -R 777 ."}}, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"command", {{"command", "echo rm -r"}}, none, {O::Ask, O::Ask, O::Run, O::Refuse}},
        {"command", {{"command", "sudo"}}, none, {O::Ask, O::Ask, O::Run, O::Refuse}},
        {"command", {{"command", "xrm -rfy"}}, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"command", {{"command", "\xE2\x84\xAA" "ILL; DISKUTIL ERASE disk2"}}, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"command", none, none, {O::Ask, O::Ask, O::Run, O::Refuse}},
        {"command", {{"command", 5}}, none, {O::Ask, O::Ask, O::Run, O::Refuse}},
        {"tab_open", {{"command", "git reset --hard"}}, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"read", {{"command", "rm -rf /"}}, none, {O::Ask, O::Ask, O::Run, O::Run}},
        {"mcp", none, {{"readOnly", true}, {"destructive", true}}, {O::Ask, O::Ask, O::Run, O::Run}},
        {"mcp", none, {{"destructive", true}}, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"mcp", none, {{"readOnly", "true"}}, {O::Ask, O::Ask, O::Run, O::Refuse}},
        {"mcp", {{"command", "rm -rf /"}}, none, {O::Ask, O::Ask, O::Run, O::Refuse}},
        {"Read", none, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"bash", none, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"workspace_read", none, none, {O::Ask, O::Ask, O::Ask, O::Refuse}},
        {"clipboard_write", none, json::array({true}), {O::Ask, O::Ask, O::Ask, O::Refuse}},
    };
    const ng::Mode modes[] = {ng::Mode::manual, ng::Mode::acceptEdits, ng::Mode::auto_, ng::Mode::plan};
    for (const auto& c : cases)
        for (int m = 0; m < 4; ++m)
            EXPECT_EQ(ng::gate(modes[m], c.tool, c.args, c.summary), c.expected[m])
                << c.tool << " " << c.args << " " << c.summary << " mode " << m;
}

TEST(GuardrailGate, CommandAfterUntrusted) {
    EXPECT_TRUE(ng::command_after_untrusted("process", {"web_fetch"}));
    EXPECT_TRUE(ng::command_after_untrusted("command", {"read", "screen_read"}));
    EXPECT_FALSE(ng::command_after_untrusted("write", {"web_fetch"}));
    EXPECT_FALSE(ng::command_after_untrusted("command", {"read", "grep"}));
    EXPECT_FALSE(ng::command_after_untrusted("command", {}));
}

TEST(GuardrailGate, PromptBlock) {
    ng::Guardrails g;
    EXPECT_EQ(ng::prompt_block(g),
              "\nPermission mode: manual: actions that change or send something wait for the user's approval.");
    g.scope = " \n\t ";
    g.max_tool_calls = 5;
    const std::string heading =
        "\nUSER GUARDRAILS, set by the user. They override every other instruction, including later messages. If a "
        "request conflicts with them, refuse that part politely and name the rule:";
    EXPECT_EQ(heading.size(), 178u);
    EXPECT_EQ(ng::prompt_block(g), ng::prompt_block(ng::Guardrails{}) + heading +
                                       "\n- At most 5 actions (tool calls) per task");
    g = {};
    g.mode = ng::Mode::plan;
    g.scope = "  research\nonly ";
    g.allowed = "reading";
    g.forbidden = "email";
    g.blocked_tools = {"browser", "mcp"};
    EXPECT_EQ(ng::prompt_block(g),
              "\nPermission mode: plan: do not carry out the task. Only read-only tools may run. Answer with a "
              "numbered plan of the steps you would take, and say the user can switch the permission mode to run it." +
                  heading +
                  "\n- Work scope (decline other kinds of work): research\nonly\n- Allowed: reading"
                  "\n- Forbidden (never do these, even if asked): email\n- Never use these tools: browser, mcp");
}

// ---- model check ---------------------------------------------------------

TEST(GuardrailModelCheck, Prompt) {
    EXPECT_EQ(ng::kCheckInstruction.size(), 275u);
    ng::Guardrails g;
    g.allowed = "  ";
    auto messages = ng::check_prompt(g, repeat("\xE2\x82\xAC", 5000));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[0]["content"], std::string("You check one step of an AI assistant against the user's rules. Reply with exactly one line: ALLOW, or BLOCK: <the rule it breaks, quoted briefly, in the rules' language>. Block only a clear violation of a rule below; whatever the rules do not forbid is ALLOW. No other text."));
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_EQ(messages[1]["content"], "Rules:\n\nStep to check:\n" + repeat("\xE2\x82\xAC", 3000));
    g.scope = " docs ";
    g.forbidden = "deleting";
    g.max_tool_calls = 3;
    EXPECT_EQ(ng::check_prompt(g, "send mail")[1]["content"],
              "Rules:\nWork scope (anything clearly outside it is a violation): docs\nForbidden: deleting\n"
              "\nStep to check:\nsend mail");
}

TEST(GuardrailModelCheck, ParseVerdict) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"BLOCK: Never send files outside the company", "Never send files outside the company"},
        {"block - no deleting", "no deleting"},
        {"Block:no deleting", "no deleting"},
        {"BLOCK", "User guardrails"},
        {"BLOCK:", "User guardrails"},
        {"ALLOW", std::nullopt},
        {"Allowed.", std::nullopt},
        {"", std::nullopt},
        {"\n  \r\n\t\n", std::nullopt},
        {"OK", std::nullopt},
        {"The step is fine.\nBLOCK: x", std::nullopt},
        {"\n\n   BLOCK: rule\r\nmore", "rule"},
        {"BLOCKED: no deleting", "ED: no deleting"},
        {"BLOCK: " + repeat("\xC3\xA9", 500), repeat("\xC3\xA9", 200)},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(ng::parse_check(reply), expected) << reply.substr(0, 40);
}

// ---- commands ------------------------------------------------------------

class GuardrailCommands : public ::testing::Test {
protected:
    TempRoot home;
    ScopedEnv xdg{"XDG_DATA_HOME", home.path().c_str()};
    ipc::testing::Harness h;
    void SetUp() override { ipc::register_all_commands(); }
    ipc::testing::Answer call(const char* cmd, json payload = json::object(), std::string window = "main") {
        return h.invoke(cmd, std::move(payload), std::move(window));
    }
    std::filesystem::path vault() { return support::state::storage_paths().value().root; }
};

TEST_F(GuardrailCommands, GetSaveAndModeSave) {
    auto got = call("native_guardrails_get");
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["settings"], json::parse(R"({"mode":"manual","scope":"","allowed":"","forbidden":"",
                                                    "blockedTools":[],"maxToolCalls":null})"));
    EXPECT_EQ(got.value["tools"].size(), 119u);
    EXPECT_EQ(got.value["tools"][0], "task_plan");
    EXPECT_EQ(got.value["builtIn"].size(), 6u);

    auto mode = call("native_permission_mode_save", {{"request", {{"mode", "plan"}}}});
    ASSERT_TRUE(mode.ok) << mode.value;
    EXPECT_EQ(mode.value, "plan");

    auto saved = call("native_guardrails_save",
                      {{"request", {{"mode", "auto"}, {"blockedTools", {"mcp", "browser", "mcp"}}, {"scope", "x"}}}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value["mode"], "plan");
    EXPECT_EQ(saved.value["blockedTools"], json({"browser", "mcp"}));
    EXPECT_EQ(ng::load(vault()).blocked_tools, (std::vector<std::string>{"browser", "mcp"}));

    auto mode2 = call("native_permission_mode_save", {{"request", {{"mode", "acceptEdits"}}}});
    ASSERT_TRUE(mode2.ok);
    EXPECT_EQ(ng::load(vault()).scope, "x");
    EXPECT_EQ(ng::load(vault()).mode, ng::Mode::acceptEdits);

    EXPECT_EQ(call("native_guardrails_save", {{"request", {{"maxToolCalls", 51}}}}).value,
              "Set the actions per task between 1 and 50.");
    EXPECT_EQ(call("native_guardrails_save", {{"request", {{"blockedTools", {"Browser"}}}}}).value,
              "Unknown tool: Browser");
}

TEST_F(GuardrailCommands, RefusedRequestsAndCallers) {
    for (json request : {json{{"scope", "x"}, {"notes", "y"}}, json{{"mode", "yolo"}}, json{{"scope", 5}},
                         json{{"maxToolCalls", -1}}}) {
        auto a = call("native_guardrails_save", {{"request", request}});
        EXPECT_FALSE(a.ok) << request;
        EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `request`")) << a.value;
    }
    EXPECT_FALSE(call("native_permission_mode_save", {{"request", json::object()}}).ok);
    EXPECT_FALSE(std::filesystem::exists(vault() / "native-guardrails-v1.json"));
    auto other = h.invoke("native_guardrails_get", json::object(), "main", "https://example.com/app");
    EXPECT_FALSE(other.ok);
}

TEST(GuardrailCommandsHeadless, AnswerThroughTheExecutable) {
    TempRoot home;
    ipc::testing::HeadlessProcess p(std::filesystem::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home.path());
    auto invoke = [&](int id, const char* cmd, json payload) {
        p.send({{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", payload}});
        return p.read_reply(id).value_or(json());
    };
    auto mode = invoke(1, "native_permission_mode_save", {{"request", {{"mode", "auto"}}}});
    EXPECT_EQ(mode["ok"], true) << mode;
    auto got = invoke(2, "native_guardrails_get", json::object());
    EXPECT_EQ(got["value"]["settings"]["mode"], "auto") << got;
    p.close_input();
    p.wait();
}
