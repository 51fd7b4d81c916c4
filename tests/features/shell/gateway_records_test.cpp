// The gateway records as the runtime file and the direct-run history read and
// write them: defaults, refusals, the array form and the written layout.

#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "features/shell/api/gateway.hpp"
#include "features/shell/api/gateway_browser.hpp"
#include "features/shell/api/gateway_connectors.hpp"
#include "features/shell/api/gateway_system_run.hpp"

namespace json = base::json;
using namespace types;

namespace {

// The refusal text without its position suffix.
template <class T>
std::string refusal(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (r) return "<accepted>";
    auto at = r.error().rfind(" at line ");
    return at == std::string::npos ? r.error() : r.error().substr(0, at);
}

const char* kNode =
    R"({"id":"n1","label":"Node","kind":"k","transport":"t","status":"s","detail":"d","capabilities":[],"lastSeen":"x"})";

}  // namespace

TEST(GatewayRecordsTest, RefusalsNameTheFirstProblem) {
    struct Case {
        const char* what;
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {"node runtime null",
         refusal<GatewayNode>(R"({"id":"n","label":"l","kind":"k","transport":"t","status":"s","detail":"d","capabilities":[],"lastSeen":"x","runtime":null})"),
         "invalid type: null, expected struct RuntimeLifecycleMeta"},
        {"node without lastSeen",
         refusal<GatewayNode>(R"({"id":"n","label":"l","kind":"k","transport":"t","status":"s","detail":"d","capabilities":[]})"),
         "missing field `lastSeen`"},
        {"node without id and label", refusal<GatewayNode>(R"({"kind":"k"})"), "missing field `id`"},
        {"node without capabilities",
         refusal<GatewayNode>(R"({"id":"n","label":"l","kind":"k","transport":"t","status":"s","detail":"d","lastSeen":"x"})"),
         "missing field `capabilities`"},
        {"node as text", refusal<GatewayNode>(R"("node")"), "invalid type: string \"node\", expected struct GatewayNode"},
        {"node array of seven", refusal<GatewayNode>(R"(["a","b","c","d","e","f",[]])"),
         "invalid length 7, expected struct GatewayNode with 9 elements"},
        {"plugin enabled as text",
         refusal<GatewayPlugin>(R"({"id":"p","label":"l","kind":"k","transport":"t","enabled":"true","summary":"s","capabilities":[],"updatedAt":"u"})"),
         "invalid type: string \"true\", expected a boolean"},
        {"plugin without enabled",
         refusal<GatewayPlugin>(R"({"id":"p","label":"l","kind":"k","transport":"t","summary":"s","capabilities":[],"updatedAt":"u"})"),
         "missing field `enabled`"},
        {"canvas title twice",
         refusal<GatewayCanvas>(R"({"id":"c","title":"a","title":"b","kind":"k","status":"s","route":"r","summary":"s"})"),
         "duplicate field `title`"},
        {"canvas Title", refusal<GatewayCanvas>(R"({"id":"c","Title":"a","kind":"k","status":"s","route":"r","summary":"s"})"),
         "missing field `title`"},
        {"job array of four", refusal<GatewayCronJob>(R"(["i","t","active","daily@09:00"])"),
         "invalid length 4, expected struct GatewayCronJob with 10 elements"},
        {"runCount -1", refusal<RuntimeLifecycleMeta>(R"({"runCount":-1})"), "invalid value: integer `-1`, expected u32"},
        {"runCount 2^32", refusal<RuntimeLifecycleMeta>(R"({"runCount":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"exitCode 2.5",
         refusal<SystemRunRecord>(R"({"id":"i","command":"c","status":"s","stdout":"","stderr":"","exitCode":2.5,"startedAt":"t"})"),
         "invalid type: floating point `2.5`, expected i32"},
        {"exitCode text",
         refusal<SystemRunRecord>(R"({"id":"i","command":"c","status":"s","stdout":"","stderr":"","exitCode":"0","startedAt":"t"})"),
         "invalid type: string \"0\", expected i32"},
        {"run without stderr", refusal<SystemRunRecord>(R"({"id":"i","command":"c","status":"s","stdout":"","startedAt":"t"})"),
         "missing field `stderr`"},
        {"browser without tabs",
         refusal<ManagedBrowserServiceState>(R"({"status":"idle","serviceUrl":"u","detail":"d","updatedAt":"t"})"),
         "missing field `tabs`"},
        {"browser tabs twice",
         refusal<ManagedBrowserServiceState>(R"({"status":"idle","serviceUrl":"u","detail":"d","tabs":[],"tabs":[],"updatedAt":"t"})"),
         "duplicate field `tabs`"},
        {"port above 65535",
         refusal<ManagedBrowserServiceState>(R"({"status":"idle","serviceUrl":"u","detail":"d","tabs":[],"updatedAt":"t","remoteDebuggingPort":65536})"),
         "invalid value: integer `65536`, expected u16"},
        {"negative launchCount",
         refusal<ManagedBrowserServiceState>(R"({"status":"idle","serviceUrl":"u","detail":"d","tabs":[],"updatedAt":"t","launchCount":-1})"),
         "invalid value: integer `-1`, expected u32"},
        {"profile without isolated",
         refusal<ManagedBrowserProfile>(R"({"id":"i","label":"l","browserApp":"a","browserFamily":"f","profilePath":"p"})"),
         "missing field `isolated`"},
        {"github without status", refusal<GitHubConnectorState>(R"({"enabled":true,"updatedAt":"t"})"), "missing field `status`"},
        {"telegram lastUpdateId too big",
         refusal<TelegramConnectorState>(R"({"enabled":false,"status":"","updatedAt":"","lastUpdateId":9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"binding array without optionals", refusal<ManagedBrowserSessionBinding>(R"(["s"])"),
         "invalid length 1, expected struct ManagedBrowserSessionBinding with 5 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(GatewayRecordsTest, DefaultsFillWhatMayBeMissing) {
    auto node = json::from_text<GatewayNode>(kNode);
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node->runtime, RuntimeLifecycleMeta{});
    EXPECT_TRUE(node->capabilities.empty());

    // Array forms: a node of eight values, a job of nine, lifecycle prefixes.
    auto array_node = json::from_text<GatewayNode>(R"(["a","b","c","d","e","f",[],"g"])");
    ASSERT_TRUE(array_node) << array_node.error();
    EXPECT_EQ(array_node->last_seen, "g");
    auto array_job = json::from_text<GatewayCronJob>(R"(["i","t","active","daily@09:00",null,"s","k","m","u"])");
    ASSERT_TRUE(array_job) << array_job.error();
    EXPECT_FALSE(array_job->trigger_text);
    auto owned = json::from_text<RuntimeLifecycleMeta>("[true]");
    ASSERT_TRUE(owned);
    EXPECT_TRUE(owned->runtime_owned);
    EXPECT_EQ(owned->run_count, 0u);
    EXPECT_EQ(*json::from_text<RuntimeLifecycleMeta>("[]"), RuntimeLifecycleMeta{});
    EXPECT_EQ(json::from_text<RuntimeLifecycleMeta>(R"({"runCount":4294967295})")->run_count, 4294967295u);

    auto browser = json::from_text<ManagedBrowserServiceState>(
        R"({"status":"idle","serviceUrl":"u","detail":"d","tabs":[],"updatedAt":"t","remoteDebuggingPort":null})");
    ASSERT_TRUE(browser) << browser.error();
    EXPECT_FALSE(browser->profile);
    EXPECT_FALSE(browser->remote_debugging_port);
    EXPECT_EQ(browser->launch_count, 0u);

    auto github = json::from_text<GitHubConnectorState>(R"({"enabled":true,"status":"connected","updatedAt":"t","tokenMetadata":{}})");
    ASSERT_TRUE(github) << github.error();
    ASSERT_TRUE(github->token_metadata);
    EXPECT_EQ(*github->token_metadata, GitHubTokenMetadata{});
    EXPECT_FALSE(github->login);

    auto run = json::from_text<SystemRunRecord>(
        R"({"id":"i","command":"c","status":"s","stdout":"","stderr":"","startedAt":"t","pid":7,"exitCode":-1})");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, -1);
    EXPECT_FALSE(run->cwd);
    EXPECT_FALSE(run->finished_at);
}

TEST(GatewayRecordsTest, WritersEmitEveryKeyInOrder) {
    auto canvas = json::from_text<GatewayCanvas>(
        R"({"color":"red","id":"c","title":"t","kind":"k","status":"s","route":"r","summary":"m"})");
    ASSERT_TRUE(canvas);
    EXPECT_EQ(json::to_compact(*canvas),
              R"({"id":"c","title":"t","kind":"k","status":"s","route":"r","summary":"m","runtime":{"runtimeOwned":false,"lifecycleState":"","runCount":0,"lastRunAt":null,"nextRunAt":null,"ownerSessionId":null}})");

    const char* plugin_text =
        R"({"id":"plugin-calendar","label":"l","kind":"k","transport":"t","enabled":true,"summary":"s","capabilities":["a","b"],"settings":{"source":"a","icalUrl":"b","list":[3,1],"nested":{"z":1,"a":2}},"updatedAt":"u"})";
    auto plugin = json::from_text<GatewayPlugin>(plugin_text);
    ASSERT_TRUE(plugin) << plugin.error();
    EXPECT_EQ(json::to_compact(*plugin),
              R"({"id":"plugin-calendar","label":"l","kind":"k","transport":"t","enabled":true,"summary":"s","capabilities":["a","b"],"settings":{"icalUrl":"b","list":[3,1],"nested":{"a":2,"z":1},"source":"a"},"updatedAt":"u"})");
    for (const char* settings : {"", R"("settings":null,)"}) {
        std::string text = std::string(R"({"id":"p","label":"l","kind":"k","transport":"t","enabled":false,"summary":"s",)") +
                           settings + R"("capabilities":[],"updatedAt":"u"})";
        auto none = json::from_text<GatewayPlugin>(text);
        ASSERT_TRUE(none) << none.error();
        EXPECT_NE(json::to_compact(*none).find(R"("settings":null)"), std::string::npos);
    }

    EXPECT_EQ(json::to_compact(GitHubConnectorState{}),
              R"({"enabled":false,"login":null,"status":"disconnected","lastError":null,"tokenMetadata":null,"updatedAt":""})");

    // Pretty layout of the stored files.
    auto node = json::from_text<GatewayNode>(kNode);
    EXPECT_EQ(json::to_pretty(*node),
              "{\n  \"id\": \"n1\",\n  \"label\": \"Node\",\n  \"kind\": \"k\",\n  \"transport\": \"t\",\n"
              "  \"status\": \"s\",\n  \"detail\": \"d\",\n  \"capabilities\": [],\n  \"lastSeen\": \"x\",\n"
              "  \"runtime\": {\n    \"runtimeOwned\": false,\n    \"lifecycleState\": \"\",\n    \"runCount\": 0,\n"
              "    \"lastRunAt\": null,\n    \"nextRunAt\": null,\n    \"ownerSessionId\": null\n  }\n}");

    // A full browser record reads back equal to what was written.
    ManagedBrowserServiceState state;
    state.status = "active";
    state.profile = ManagedBrowserProfile{"tavlinor-profile", "Tavlinor", "Chromium", "chromium", "/p", true, std::nullopt, ""};
    state.remote_debugging_port = 9222;
    state.session_bindings.push_back({"s", std::nullopt, std::nullopt, std::nullopt, "t"});
    state.events.push_back({"managed-browser-event-1", "stop", "d", "t"});
    auto back = json::from_text<ManagedBrowserServiceState>(json::to_pretty(state));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, state);
}

TEST(GatewayRecordsTest, ResultsAreCompact) {
    SystemRunRecord run{"system-run-1", "echo hi", "/tmp", "completed", "hi\n", "", 0, "a", "b"};
    EXPECT_EQ(json::to_compact(SystemRunExecuteResult{run, "System shell command completed."}),
              R"({"run":{"id":"system-run-1","command":"echo hi","cwd":"/tmp","status":"completed","stdout":"hi\n","stderr":"","exitCode":0,"startedAt":"a","finishedAt":"b"},"detail":"System shell command completed."})");
    EXPECT_EQ(json::to_compact(SystemRunListResult{}), R"({"runs":[]})");
}
