// The gateway runtime file: loading, saving, the operations that change it and
// the next run time of scheduled jobs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/rfc3339.hpp"
#include "features/github/gateway/runtime.hpp"

namespace fs = std::filesystem;
namespace rt = gateway::runtime;

namespace {

struct Vault {
    fs::path dir;
    Vault() {
        char tmpl[] = "/tmp/tavlinor-gateway-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "gateway");
    }
    ~Vault() { fs::remove_all(dir); }
    fs::path file() const { return dir / "gateway" / "runtime-state.json"; }
    void write(const std::string& text) const { std::ofstream(file()) << text; }
    std::string read() const {
        std::ifstream in(file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Sets TZ for one test and restores it.
struct ScopedTz {
    std::optional<std::string> old;
    explicit ScopedTz(const char* tz) {
        if (const char* v = std::getenv("TZ")) old = v;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old) ::setenv("TZ", old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
};

const char* kBrowser =
    R"({"status":"idle","serviceUrl":"managed-browser://local","detail":"d","tabs":[],"updatedAt":"t"})";

std::string store_text(const std::string& lists, const char* browser = kBrowser) {
    return R"({"updatedAt":"u",)" + lists + R"(,"managedBrowser":)" + browser + "}";
}

std::string canvas(int i) {
    return R"({"id":"c)" + std::to_string(i) + R"(","title":"t","kind":"k","status":"s","route":"r","summary":"m"})";
}

std::string job(const std::string& id, const std::string& status, const std::string& schedule,
                const char* next = nullptr) {
    std::string runtime = next ? std::string(R"(,"runtime":{"nextRunAt":")") + next + R"("})" : "";
    return R"({"id":")" + id + R"(","title":"t","status":")" + status + R"(","scheduleType":")" + schedule +
           R"(","scope":"s","sourceKind":"k","summary":"m","updatedAt":"u")" + runtime + "}";
}

types::GatewayCronJob parsed_job(const std::string& text) {
    return *base::json::from_text<types::GatewayCronJob>(text);
}

base::WallTime at(const char* text) { return *base::parse_rfc3339(text); }

}  // namespace

TEST(GatewayRuntimeTest, MissingFileGivesTheNewFileContent) {
    Vault v;
    auto store = rt::load_gateway_runtime_file(v.file());
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->nodes.empty() && store->plugins.empty() && store->canvases.empty() && store->cron_jobs.empty());
    EXPECT_EQ(store->managed_browser.status, "idle");
    EXPECT_EQ(store->managed_browser.service_url, "managed-browser://local");
    EXPECT_EQ(store->managed_browser.detail, "No managed browser service is active.");
    EXPECT_EQ(store->managed_browser.updated_at, store->updated_at);
    EXPECT_EQ(store->github_connector.status, "disconnected");
    EXPECT_EQ(store->telegram_connector.status, "disconnected");
    EXPECT_EQ(store->telegram_connector.updated_at, store->updated_at);
    EXPECT_TRUE(base::parse_rfc3339(store->updated_at));
    EXPECT_FALSE(fs::exists(v.file())) << "loading writes nothing";
}

TEST(GatewayRuntimeTest, SaveIsPrivateAtomicAndReadsBackEqual) {
    Vault v;
    v.write(store_text(R"("nodes":[],"plugins":[{"id":"plugin-calendar","label":"l","kind":"k","transport":"t","enabled":true,"summary":"s","capabilities":[],"settings":{"source":"a","icalUrl":"https://feed"},"updatedAt":"u"}],"canvases":[{"color":"red","id":"c","title":"t","kind":"k","status":"s","route":"r","summary":"m"}],"cronJobs":[])"));
    ::umask(022);
    auto store = rt::load_gateway_runtime_file(v.file());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->github_connector, types::GitHubConnectorState{}) << "missing key: the default record";
    EXPECT_EQ(store->telegram_connector, types::TelegramConnectorState{});
    ASSERT_TRUE(rt::save_gateway_runtime_file(v.file(), *store));

    struct stat st;
    ASSERT_EQ(::stat(v.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(v.dir / "gateway"), fs::directory_iterator{}), 1)
        << "no temporary sibling left";
    std::string text = v.read();
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.rfind("{\n  \"updatedAt\": \"u\",\n  \"nodes\": [],\n  \"plugins\": [\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"settings\": {\n        \"icalUrl\": \"https://feed\",\n        \"source\": \"a\"\n      }"),
              std::string::npos);
    EXPECT_EQ(text.find("color"), std::string::npos);
    EXPECT_NE(text.find("\"githubConnector\": {\n    \"enabled\": false,\n    \"login\": null,\n    \"status\": \"disconnected\""),
              std::string::npos);
    auto again = rt::load_gateway_runtime_file(v.file());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *store);
}

TEST(GatewayRuntimeTest, OneBadRecordFailsTheWholeFile) {
    Vault v;
    std::string canvases;
    for (int i = 0; i < 10; ++i) {
        if (i) canvases += ',';
        canvases += i == 6 ? std::string(R"({"id":"bad"})") : canvas(i);
    }
    v.write(store_text(R"("nodes":[],"plugins":[],"canvases":[)" + canvases + R"(],"cronJobs":[])"));
    auto bad_canvas = rt::load_gateway_runtime_file(v.file());
    ASSERT_FALSE(bad_canvas);
    EXPECT_EQ(bad_canvas.error().rfind("Failed to parse gateway runtime store: missing field `title` at line 1 column ", 0), 0u)
        << bad_canvas.error();

    v.write("{\n\"updatedAt\": \"u\", \"nodes\": [], \"plugins\": [], \"canvases\": [],\n\"cronJobs\": [\n" +
            job("a", "active", "daily@09:00") + ",\n" + job("b", "x", "y") + ",\n" +
            R"({"id":"c","title":"t","status":"s","scheduleType":"d","sourceKind":"k","summary":"m","updatedAt":"u"})" +
            "\n],\n\"managedBrowser\": " + kBrowser + "}");
    EXPECT_EQ(rt::load_gateway_runtime_file(v.file()).error(),
              "Failed to parse gateway runtime store: missing field `scope` at line 6 column 101");

    v.write(R"({"updatedAt":"u","nodes":[],"plugins":[],"canvases":[],"cronJobs":[]})");
    EXPECT_EQ(rt::load_gateway_runtime_file(v.file()).error(),
              "Failed to parse gateway runtime store: missing field `managedBrowser` at line 1 column 69");

    fs::remove(v.file());
    fs::create_directory(v.file());
    EXPECT_EQ(rt::load_gateway_runtime_file(v.file()).error(),
              "Failed to read gateway runtime store " + v.file().string() + ": Is a directory (os error 21)");
}

TEST(GatewayRuntimeTest, CanvasesAreRegisteredReplacedAndCleared) {
    Vault v;
    types::GatewayCanvas c{"managed-browser-canvas", "Browser", "k", "s", "r", "m", {}};
    auto first = rt::register_runtime_canvas_file(v.file(), c);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->canvases.size(), 1u);
    EXPECT_TRUE(first->canvases[0].runtime.runtime_owned);
    EXPECT_EQ(first->canvases[0].runtime.lifecycle_state, "active");

    types::GatewayCanvas other{"other", "O", "k", "s", "r", "m", {}};
    other.runtime.runtime_owned = true;
    other.runtime.run_count = 7;
    ASSERT_TRUE(rt::register_runtime_canvas_file(v.file(), other));
    c.title = "Browser 2";
    auto replaced = rt::register_runtime_canvas_file(v.file(), c);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->canvases.size(), 2u);
    EXPECT_EQ(replaced->canvases[0].title, "Browser 2");
    EXPECT_EQ(replaced->canvases[1].runtime.run_count, 7u) << "an owned canvas keeps its lifecycle";

    auto cleared = rt::clear_runtime_canvas_file(v.file(), "managed-browser-canvas");
    ASSERT_TRUE(cleared);
    ASSERT_EQ(cleared->canvases.size(), 1u);
    EXPECT_EQ(rt::load_gateway_runtime_file(v.file())->canvases, cleared->canvases);

    // A damaged file is reported and left as it is.
    v.write("{");
    EXPECT_FALSE(rt::clear_runtime_canvas_file(v.file(), "other"));
    EXPECT_EQ(v.read(), "{");
}

TEST(GatewayRuntimeTest, BrowserRecordIsStoredUnchanged) {
    Vault v;
    auto store = rt::load_gateway_runtime_file(v.file());
    types::ManagedBrowserServiceState state = store->managed_browser;
    state.status = "starting";
    state.launch_count = 4294967295u;
    state.updated_at = "kept";
    auto saved = rt::set_managed_browser_service_file(v.file(), state);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, state);
    auto loaded = rt::load_gateway_runtime_file(v.file());
    EXPECT_EQ(loaded->managed_browser, state);
    EXPECT_NE(loaded->updated_at, "kept");
}

TEST(GatewayRuntimeTest, GitHubRecordFollowsTheSignInFlow) {
    using namespace rt::github_change;
    types::GitHubConnectorState r;
    r = rt::apply_github_change(r, SignInStarted{}, "t1");
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.status, "authorizing");
    r = rt::apply_github_change(r, InstallationIncomplete{"octo"}, "t2");
    EXPECT_EQ(r.login, "octo");
    EXPECT_EQ(r.last_error, std::string("GitHub installation is not yet complete. Choose the repositories you want in GitHub, then return here."));
    r = rt::apply_github_change(r, Connected{"octo", "repo", "bearer"}, "t3");
    EXPECT_EQ(r.status, "connected");
    EXPECT_FALSE(r.last_error);
    EXPECT_EQ(r.token_metadata, (types::GitHubTokenMetadata{"repo", "bearer", "t3", "t3", std::nullopt}));
    r = rt::apply_github_change(r, Connected{"octo", "repo,user", "bearer"}, "t4");
    EXPECT_EQ(r.token_metadata->acquired_at, "t3") << "still connected: first acquisition kept";
    EXPECT_EQ(r.token_metadata->verified_at, "t4");
    r = rt::apply_github_change(r, Failed{false, "boom"}, "t5");
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.login, "octo");
    r = rt::apply_github_change(r, Disconnected{"bye"}, "t6");
    EXPECT_EQ(r, (types::GitHubConnectorState{false, std::nullopt, "disconnected", "bye", std::nullopt, "t6"}));
    r = rt::apply_github_change(r, Connected{"octo", "repo", "bearer"}, "t7");
    EXPECT_EQ(r.token_metadata->acquired_at, "t7") << "a disconnect dropped the old facts";

    Vault v;
    auto saved = rt::update_github_connector_file(v.file(), SignInStarted{});
    ASSERT_TRUE(saved) << saved.error();
    auto loaded = rt::load_gateway_runtime_file(v.file());
    EXPECT_EQ(loaded->github_connector, *saved);
    EXPECT_EQ(loaded->updated_at, saved->updated_at);
}

TEST(GatewayRuntimeTest, NextRunOfActiveDailyAndWeeklyJobs) {
    ScopedTz tz("UTC0");
    const auto now = at("2026-12-17T10:00:00+00:00");  // a Thursday
    struct Case {
        const char* what;
        std::string job;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"daily, later today", job("a", "active", "daily@11:15"), "2026-12-17T11:15:00+00:00"},
        {"daily, tomorrow", job("a", "ACTIVE", " Daily@9:30 "), "2026-12-18T09:30:00+00:00"},
        {"exactly now is not after now", job("a", "active", "daily@10:00"), "2026-12-18T10:00:00+00:00"},
        {"stored on schedule is kept", job("a", "active", "daily@09:30", "2026-12-01T09:30:00+00:00"),
         "2026-12-01T09:30:00+00:00"},
        {"stored off schedule", job("a", "active", "daily@09:30", "2026-12-01T09:31:00+00:00"),
         "2026-12-18T09:30:00+00:00"},
        {"stored unparsable", job("a", "active", "daily@09:30", "soon"), "2026-12-18T09:30:00+00:00"},
        {"weekly", job("a", "active", "weekly@mon,wed@09:00"), "2026-12-21T09:00:00+00:00"},
        {"weekly full names", job("a", "active", "weekly@Thursday, friday@12:00"), "2026-12-17T12:00:00+00:00"},
        {"weekly stored on another day", job("a", "active", "weekly@mon@09:00", "2026-12-15T09:00:00+00:00"),
         "2026-12-21T09:00:00+00:00"},
        {"paused job untouched", job("a", "paused", "daily@09:30", "soon"), "soon"},
        {"other form untouched", job("a", "active", "every 5 minutes", "soon"), "soon"},
        {"bad time untouched", job("a", "active", "daily@25:00"), std::nullopt},
        {"bad day untouched", job("a", "active", "weekly@someday@09:00", "x"), "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::refreshed_next_run(parsed_job(c.job), now), c.want) << c.what;

    ScopedTz berlin("Europe/Berlin");
    EXPECT_EQ(rt::refreshed_next_run(parsed_job(job("a", "active", "daily@09:30")), now),
              "2026-12-18T09:30:00+01:00");
    EXPECT_EQ(rt::refreshed_next_run(parsed_job(job("a", "active", "daily@09:30", "2026-12-01T08:30:00+00:00")), now),
              "2026-12-01T08:30:00+00:00")
        << "09:30 in Berlin";
}

TEST(GatewayRuntimeTest, LoadRefreshesJobsWithoutWriting) {
    Vault v;
    std::string text = store_text(R"("nodes":[],"plugins":[],"canvases":[],"cronJobs":[)" +
                                  job("a", "active", "daily@09:30") + "]");
    v.write(text);
    auto store = rt::load_gateway_runtime_file(v.file());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->cron_jobs[0].runtime.next_run_at);
    EXPECT_TRUE(base::parse_rfc3339(*store->cron_jobs[0].runtime.next_run_at));
    EXPECT_EQ(v.read(), text);
}
