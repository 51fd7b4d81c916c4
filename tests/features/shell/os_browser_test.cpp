// AppleScript runs, browser detection and opening addresses, with simulated
// services and with real stand-in programs on PATH.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "platform/applescript.hpp"
#include "platform/default_browser.hpp"
#include "features/shell/browser.hpp"

namespace {

namespace as = platform::applescript;
namespace db = platform::default_browser;

TEST(BrowserInfo, ReadsTheTwoLineOutput) {
    struct Case {
        std::string output;
        std::string name, id, family;  // name empty: refused
    };
    const Case cases[] = {
        {"com.google.Chrome\nGoogle Chrome", "Google Chrome", "com.google.Chrome", "chromium"},
        {"com.apple.Safari\r\nSafari\n", "Safari", "com.apple.Safari", "safari"},
        {"org.mozilla.firefoxdeveloperedition\nDev", "Dev", "org.mozilla.firefoxdeveloperedition", "firefox"},
        {"company.thebrowser.browser.beta\nArc", "Arc", "company.thebrowser.browser.beta", "chromium"},
        {"company.thebrowser.browser.beta\nBeta", "Beta", "company.thebrowser.browser.beta", "unsupported"},
        {"  org.example.x  \n  Microsoft Edge Beta ", "Microsoft Edge Beta", "org.example.x", "chromium"},
        {"firefox-esr.desktop\nFirefox ESR\nextra", "Firefox ESR", "firefox-esr.desktop", "firefox"},
        {"org.torproject\nSAFARI", "SAFARI", "org.torproject", "safari"},
        {"com.google.Chrome", "", "", ""},
        {"com.google.Chrome\n   \n", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = os::browser_info_from_output(c.output);
        if (c.name.empty()) {
            ASSERT_FALSE(r) << c.output;
            EXPECT_EQ(r.error(), "Failed to determine the default browser name.");
        } else {
            ASSERT_TRUE(r) << c.output;
            EXPECT_EQ(*r, (types::BrowserInfo{c.name, c.id, c.family})) << c.output;
        }
    }
}

TEST(AppleScript, AnswersTrimmedOutputOrTheErrorText) {
    auto sim = std::make_shared<as::SimulatedRunner>();
    as::set_runner(sim);
    sim->answer("ok", as::ProgramOutcome{true, 0, " result line\n", "", false, false});
    sim->answer("err", as::ProgramOutcome{true, 1, "", "  execution error: nope (-1728)\n", false, false});
    sim->answer("silent", as::ProgramOutcome{true, 1, "", " \n", false, false});
    sim->answer("signal", as::ProgramOutcome{false, -1, "partial", "", false, false});
    sim->answer("bad utf8", as::ProgramOutcome{true, 0, "a\xff" "b", "", false, false});
    sim->answer("unwritable", std::unexpected(as::ProgramError{as::Stage::write, "Broken pipe (os error 32)"}));
    EXPECT_EQ(os::run_osascript("ok"), "result line");
    EXPECT_EQ(os::run_osascript("err").error(), "execution error: nope (-1728)");
    EXPECT_EQ(os::run_osascript("silent").error(), "AppleScript execution failed.");
    EXPECT_EQ(os::run_osascript("signal").error(), "AppleScript execution failed.");
    EXPECT_EQ(os::run_osascript("bad utf8"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(os::run_osascript("unwritable").error(), "Failed to write AppleScript: Broken pipe (os error 32)");
    EXPECT_EQ(os::run_osascript("unknown").error(), "Failed to start osascript: No such file or directory (os error 2)");
    as::set_runner(nullptr);
}

class CurrentBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        os::reset_browser_cache_for_testing();
        sim_ = std::make_shared<db::SimulatedProvider>();
        db::set_provider(sim_);
    }
    void TearDown() override {
        db::set_provider(nullptr);
        os::reset_browser_cache_for_testing();
    }
    base::ScopedManualClock clock_;
    std::shared_ptr<db::SimulatedProvider> sim_;
};

TEST_F(CurrentBrowser, FallsBackFromTheDefaultToTheFrontmostApplication) {
    sim_->default_output = Result<std::string>("com.example.reader\nReader");
    sim_->frontmost_output = Result<std::string>("com.google.Chrome\nGoogle Chrome");
    EXPECT_EQ(os::current_browser_info(), (types::BrowserInfo{"Google Chrome", "com.google.Chrome", "chromium"}));
}

TEST_F(CurrentBrowser, TheFallbackAnswerIsCachedForFifteenSeconds) {
    const types::BrowserInfo unknown{"Unknown browser", "", "unsupported"};
    EXPECT_EQ(os::current_browser_info(), unknown);
    EXPECT_EQ(sim_->queries(), 2);
    sim_->default_output = Result<std::string>("com.apple.Safari\nSafari");
    clock_->advance(std::chrono::seconds(15));
    EXPECT_EQ(os::current_browser_info(), unknown);  // exactly 15 s still counts
    EXPECT_EQ(sim_->queries(), 2);
    clock_->advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(os::current_browser_info().family, "safari");
    EXPECT_EQ(sim_->queries(), 3);
}

// --- real programs standing in for the system tools ---------------------------------

class FakeTools : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tavlinor-os-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::create_directories(dir_ / "data/applications");
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        old_data_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        if (old_data_.empty()) unsetenv("XDG_DATA_HOME"); else setenv("XDG_DATA_HOME", old_data_.c_str(), 1);
        db::set_provider(nullptr);
        as::set_runner(nullptr);
        std::filesystem::remove_all(dir_);
    }
    void tool(const std::string& name, const std::string& body) {
        auto p = dir_ / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
    }
    std::filesystem::path dir_;
    std::string old_path_, old_data_;
};

TEST_F(FakeTools, ProcessRunnerFeedsTheScriptOnStandardInputAndIsBounded) {
    tool("osascript", R"(if [ "$1" != "-" ]; then exit 9; fi
script=$(cat)
case "$script" in
  *hang*) exec sleep 30 ;;
  *flood*) yes flood | head -c 300000 ;;
  *fail*) echo "  script error  " >&2; exit 1 ;;
  *) printf '%s\n' "$script" ;;
esac)");
    as::set_runner(std::make_shared<as::ProcessRunner>(as::ProgramLimits{std::chrono::milliseconds(500), 4096, true}));
    EXPECT_EQ(os::run_osascript("\nreturn 1\n"), "return 1");
    EXPECT_EQ(os::run_osascript("fail").error(), "script error");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os::run_osascript("hang").error(), "AppleScript did not finish in time.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(os::run_osascript("flood").error(), "AppleScript wrote too much output.");
}

TEST_F(FakeTools, WithoutOsascriptTheRunnerFailsToStart) {
    setenv("PATH", (dir_ / "bin").c_str(), 1);
    as::set_runner(std::make_shared<as::ProcessRunner>());
    EXPECT_EQ(os::run_osascript("return 1").error(), "Failed to start osascript: No such file or directory (os error 2)");
}

TEST_F(FakeTools, LinuxDefaultBrowserFromXdgSettingsAndTheDesktopEntry) {
    tool("xdg-settings", R"([ "$1 $2" = "get default-web-browser" ] && echo "vendor-firefox.desktop")");
    std::filesystem::create_directories(dir_ / "data/applications/vendor");
    std::ofstream(dir_ / "data/applications/vendor/firefox.desktop")
        << "[Desktop Entry]\nType=Application\nName[de]=Feuerfuchs\nName=Firefox Nightly\n[Desktop Action new]\nName=New\n";
    db::LinuxProvider linux_provider;
    auto out = linux_provider.default_browser_output();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "vendor-firefox.desktop\nFirefox Nightly");
    EXPECT_EQ(os::browser_info_from_output(*out)->family, "firefox");
}

TEST_F(FakeTools, OpeningAnAddressReportsTheOpenersOutcome) {
    tool("xdg-open", R"(echo "$1" >> ")" + (dir_ / "opened").string() + R"("; case "$1" in *fail*) exit 3 ;; esac)");
    EXPECT_TRUE(os::open_url_in_default_browser("https://example.com/install"));
    EXPECT_EQ(os::open_url_in_default_browser("https://example.com/fail").error(),
              "Opening https://example.com/fail in the default browser failed.");
    std::ifstream in(dir_ / "opened");
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_EQ(a, "https://example.com/install");
    EXPECT_EQ(b, "https://example.com/fail");
    setenv("PATH", (dir_ / "nothing").c_str(), 1);
    EXPECT_EQ(os::open_url_in_default_browser("https://example.com/").error(),
              "Failed to open URL in the default browser: No such file or directory (os error 2)");
}

}  // namespace
