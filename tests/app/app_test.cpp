// Process entry and start-up: mode choice, managed state, set-up order,
// page-load and run-event hooks.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.hpp"

#include <gtest/gtest.h>

#include "core/ipc/ipc.hpp"
#include "platform/shell/headless.hpp"
#include "app/app.hpp"
#include "support/wait.hpp"
#include "core/vault/storage.hpp"
#include "core/state/managed_state.hpp"

namespace {

namespace shell = platform::shell;
using nlohmann::json;

TEST(ProcessEntry, SelectsTheNativeMessagingHostOnlyForAnExtensionOrigin) {
    struct Case {
        std::vector<const char*> argv;
        run::Mode mode;
    };
    const Case cases[] = {
        {{"tavlinor", "chrome-extension://"}, run::Mode::native_messaging},
        {{"tavlinor", "chrome-extension://abcdef/", "--parent-window=0"}, run::Mode::native_messaging},
        {{"tavlinor", "chrome-extension:/abc"}, run::Mode::windowed},
        {{"tavlinor", "Chrome-extension://abc"}, run::Mode::windowed},
        {{"tavlinor", "chrome-extension:/"}, run::Mode::windowed},
        {{"tavlinor"}, run::Mode::windowed},
        {{"tavlinor", "--verbose", "chrome-extension://abc"}, run::Mode::windowed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run::select_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.mode)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
}

// The application with its real hooks on an in-memory headless shell.
class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavlinor-app-test-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        build(dir_ / "data");
    }
    void TearDown() override {
        run::set_quit_coordinator({});
        std::filesystem::remove_all(dir_);
    }
    void build(const std::filesystem::path& data_dir) {
        shell::HeadlessBackend::Options o;
        o.out = &out_;
        o.app_data_dir = data_dir;
        backend_ = std::make_shared<shell::HeadlessBackend>(o);
        shell::Builder b;
        run::register_managed_state(b);
        b.facility("opener").facility("updater");
        b.on_page_load(&run::page_load_hook);
        b.setup(&run::setup_hook);
        b.invoke_handler(&run::invoke_gate);
        b.run_event_hook(&run::run_event_hook);
        b.spawner(run::task_spawner());
        auto app = b.build(backend_, run::inner().windows);
        ASSERT_TRUE(app);
        app_ = *app;
        backend_->attach(app_);
    }
    // Sends one protocol line and returns the lines it wrote.
    std::vector<json> line(const json& l) {
        out_.str("");
        backend_->handle_line(app_, l.dump());
        std::vector<json> lines;
        std::istringstream in(out_.str());
        for (std::string s; std::getline(in, s);) lines.push_back(json::parse(s));
        return lines;
    }
    bool run_event(const std::string& kind, const std::string& window = "", json urls = json::array()) {
        auto lines = line({{"op", "run_event"}, {"id", 1}, {"kind", kind}, {"window", window}, {"urls", urls}});
        for (auto& l : lines)
            if (l.contains("refused")) return l["refused"].get<bool>();
        ADD_FAILURE() << "no reply to run_event " << kind;
        return false;
    }
    shell::WindowState main() { return backend_->window_state("main"); }
    void set_main(json fields) {
        fields["op"] = "window_set";
        fields["label"] = "main";
        line(fields);
    }

    std::filesystem::path dir_;
    std::ostringstream out_;
    std::shared_ptr<shell::HeadlessBackend> backend_;
    shell::App app_;
};

TEST_F(AppFixture, ManagesExactlyThreeStateObjectsInOrder) {
    auto order = app_.state_order();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], std::type_index(typeid(types::AutomationControlState)));
    EXPECT_EQ(order[1], std::type_index(typeid(types::AppUpdateControlState)));
    EXPECT_EQ(order[2], std::type_index(typeid(types::LocalRuntimeState)));
    EXPECT_FALSE(app_.state<types::AppUpdateControlState>().flag);
    auto& rt = app_.state<types::LocalRuntimeState>();
    EXPECT_FALSE(*rt.shared_runtime_flag);
    EXPECT_FALSE(rt.install_running);
    EXPECT_FALSE(rt.install_cancel_requested);
    EXPECT_FALSE(rt.running_process.lock().value()->has_value());
    auto status = rt.install_status.lock().value();
    EXPECT_FALSE(status->in_progress);
    EXPECT_EQ(status->phase, "idle");
    EXPECT_EQ(status->detail, "No local model is downloading right now.");
    EXPECT_EQ(status->progress_percent, 0);
    EXPECT_FALSE(status->phase_progress_percent);
    EXPECT_FALSE(status->error);
    EXPECT_EQ(app_.facilities(), (std::vector<std::string>{"opener", "updater"}));
}

TEST_F(AppFixture, SetupRunsItsStepsInOrderAndCreatesTheDataFolder) {
    ASSERT_TRUE(app_.setup());
    EXPECT_EQ(run::setup_trace(), (std::vector<std::string>{
                                      "support::state::storage_paths",
                                      "native_skill_video::sweep",
                                      "native_cluster::VAULT",
                                      "native_cluster::remember_app",
                                      "native_cluster::reconnect",
                                      "native_agents::resume",
                                      "native_warm_idle::watch",
                                      "native_remote::autostart",
                                      "native_browser_extension::start",
                                      "native_reminders::start",
                                      "native_once_schedule_commands::start",
                                      "native_recurring_commands::start",
                                      "native_proactive_commands::start",
                                      "support::state::storage_paths",
                                      "desktop_pet::ensure_floating_pet_window",
                                  }));
    auto paths = support::state::storage_paths(app_);
    ASSERT_TRUE(paths);
    EXPECT_TRUE(std::filesystem::is_directory(paths->root));
    EXPECT_TRUE(std::filesystem::is_directory(paths->memories));
}

TEST_F(AppFixture, SetupAbortsWhenTheDataFolderCannotBeCreated) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "blocker") << "x";
    build(dir_ / "blocker" / "data");
    auto r = app_.setup();
    ASSERT_FALSE(r);
    EXPECT_EQ(run::setup_trace(), std::vector<std::string>{"support::state::storage_paths"});
}

TEST_F(AppFixture, FinishedLoadOfTheHiddenMainPageFitsAndRevealsIt) {
    line({{"op", "monitor"}, {"id", 1}, {"width", 1440}, {"height", 875}, {"scale", 2}});
    line({{"op", "page_load"}, {"id", 2}, {"window", "main"}, {"phase", "started"}});
    EXPECT_FALSE(main().visible);
    line({{"op", "page_load"}, {"id", 3}, {"window", "main"}, {"phase", "finished"}});
    auto s = main();
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.focused);
    EXPECT_EQ(s.width, 1392);
    EXPECT_EQ(s.height, 811);
    EXPECT_TRUE(s.centered);

    // A reload while visible shows and focuses without refitting the user's size.
    set_main({{"width", 1000}, {"height", 700}, {"focused", false}, {"minimized", true}});
    line({{"op", "page_load"}, {"id", 4}, {"window", "main"}, {"phase", "finished"}});
    s = main();
    EXPECT_EQ(s.width, 1000);
    EXPECT_EQ(s.height, 700);
    EXPECT_TRUE(s.focused);
    EXPECT_FALSE(s.minimized);
}

TEST_F(AppFixture, PageLoadsOfOtherWindowsAreIgnored) {
    ASSERT_TRUE(app_.create_window({.label = "pet", .url = "tavlinor-app://localhost/pet"}));
    line({{"op", "page_load"}, {"id", 1}, {"window", "pet"}, {"phase", "finished"}});
    EXPECT_FALSE(backend_->window_state("pet").visible);
    EXPECT_FALSE(main().visible);
}

TEST_F(AppFixture, DeepLinksWithTheAppSchemeRevealTheMainWindow) {
    set_main({{"minimized", true}});
    EXPECT_FALSE(run_event("opened_urls", "", {"https://example.com/", "tavlinor-app://localhost/app"}));
    EXPECT_FALSE(main().visible);
    run_event("opened_urls", "", {"mailto:x@example.com", "tavlinor://anything/at?all", "tavlinor://again"});
    auto s = main();
    EXPECT_TRUE(s.visible);
    EXPECT_FALSE(s.minimized);
    EXPECT_TRUE(s.focused);
}

TEST_F(AppFixture, ReopenRevealsOnlyAHiddenMainWindow) {
    set_main({{"visible", true}, {"minimized", true}, {"focused", false}});
    run_event("reopen");
    EXPECT_TRUE(main().minimized);  // visible: left unchanged
    EXPECT_FALSE(main().focused);
    set_main({{"visible", false}});
    run_event("reopen");
    EXPECT_TRUE(main().visible);
    EXPECT_FALSE(main().minimized);
    EXPECT_TRUE(main().focused);
}

TEST_F(AppFixture, ClosingTheMainWindowIsAQuitRequest) {
    int requests = 0;
    bool allow = false;
    run::set_quit_coordinator({.request = [&](shell::App&) {
                                   ++requests;
                                   return allow;
                               },
                               .cancel_and_clean = {}});
    EXPECT_TRUE(run_event("close_requested", "main"));
    EXPECT_TRUE(main().exists);
    EXPECT_EQ(requests, 1);
    allow = true;
    EXPECT_TRUE(run_event("close_requested", "main"));  // never closed directly
    EXPECT_EQ(requests, 2);

    ASSERT_TRUE(app_.create_window({.label = "pet", .url = "tavlinor-app://localhost/pet"}));
    EXPECT_FALSE(run_event("close_requested", "pet"));
    EXPECT_FALSE(backend_->window_state("pet").exists);
    EXPECT_EQ(requests, 2);
}

TEST_F(AppFixture, ExitRequestsGoThroughTheQuitCoordinator) {
    bool allow = false;
    int cleaned = 0;
    run::set_quit_coordinator({.request = [&](shell::App&) { return allow; },
                               .cancel_and_clean = [&](shell::App&) { ++cleaned; }});
    EXPECT_TRUE(run_event("exit_requested"));
    EXPECT_FALSE(backend_->exit_status());
    // The coordinator finishes the quit itself.
    allow = true;
    out_.str("");
    app_.exit(0);
    backend_->drain();
    EXPECT_EQ(backend_->exit_status(), 0);
    EXPECT_EQ(cleaned, 1);
    EXPECT_NE(out_.str().find("{\"exit\":0}"), std::string::npos);
}

TEST_F(AppFixture, PollingLoopsSleepTheirIntervalAfterEachTick) {
    base::ScopedManualClock clock;
    std::atomic<int> ticks{0};
    std::vector<base::MonoTime> at;
    std::mutex m;
    auto loop = run::start_polling_loop(app_, std::chrono::seconds(2), [&](shell::App&) {
        std::lock_guard lock(m);
        at.push_back(base::mono_now());
        clock->advance(std::chrono::milliseconds(500));  // a tick that takes half a second
        ++ticks;
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock->wait_for_waiters(1));
        clock->advance(std::chrono::seconds(2));
        ASSERT_TRUE(test_support::wait_until([&] { return ticks >= i + 2; })) << "no tick " << i + 2 << " within 10 s";
    }
    loop.stop();
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(test_support::wait_until([&] { return clock->waiters() == 0; })) << "the loop still waits after 10 s";
    // The stopped loop leaves, dropping its share of the state, before the clock goes.
    ASSERT_TRUE(test_support::wait_until([&] { return loop.state.use_count() == 1; }))
        << "the stopped loop did not leave within 10 s";
    std::lock_guard lock(m);
    ASSERT_GE(at.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(at[i] - at[i - 1], std::chrono::milliseconds(2500));
}

TEST(StartUp, AContextThatPanicsEndsTheProcessWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto backend = std::make_shared<shell::HeadlessBackend>(shell::HeadlessBackend::Options{});
            run::run(backend, []() -> run::Context { throw std::runtime_error("boom"); });
        },
        ::testing::ExitedWithCode(101), "panicked");
}

TEST(StartUp, TheContextIsBuiltOnAThreadWithAn8MiBStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::size_t stack = 0;
    auto backend = std::make_shared<shell::HeadlessBackend>(shell::HeadlessBackend::Options{});
    EXPECT_EXIT(
        {
            run::run(backend, [&]() -> run::Context {
                pthread_attr_t attr;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
                std::fprintf(stderr, "stack=%zu\n", stack);
                std::_Exit(7);
            });
        },
        ::testing::ExitedWithCode(7), "stack=8388608");
}

}  // namespace

namespace {

// Every command the program registers matches its contract row: a mismatch
// would throw here, as it stops the application at start-up.
TEST(Commands, TheProgramsOwnRowsMatchTheContract) {
    EXPECT_NO_THROW(ipc::register_all_commands());
    EXPECT_TRUE(ipc::is_built("native_quit_status"));
    EXPECT_TRUE(ipc::is_built("native_system_run_execute"));
}

}  // namespace
