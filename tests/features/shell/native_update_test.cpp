// The update commands against the fake update service, with packages and
// signatures made by the minisign tool at test time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "platform/updater/minisign.hpp"
#include "features/shell/update.hpp"
#include "support/certificates.hpp"
#include "support/child_process.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string base64_of(const fs::path& p) {
    std::string out;
    FILE* f = ::popen(("base64 -w0 '" + p.string() + "'").c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

// The fake update service as a child process; it stops when its input closes.
class FakeService {
public:
    explicit FakeService(const fs::path& dir, const test_support::Certificate* tls = nullptr)
        : child_(args(dir, tls), {}, true) {
        if (auto line = child_.read_line()) port_ = std::atoi(line->c_str() + 5);
        child_.close_stdout();
    }
    ~FakeService() {
        child_.close_stdin();
        child_.wait();
    }
    int port() const { return port_; }

private:
    static std::vector<std::string> args(const fs::path& dir, const test_support::Certificate* tls) {
        std::vector<std::string> a{"python3",
                                   std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_update_server/fake_update_server.py",
                                   "--dir", dir.string()};
        if (tls) a.insert(a.end(), {"--cert", tls->cert_pem.string(), "--key", tls->key_pem.string()});
        return a;
    }
    test_support::ChildProcess child_;
    int port_ = 0;
};

class NativeUpdate : public ::testing::Test {
public:
    void SetUp() override {
        native_update::detail::reset();
        root_ = fs::temp_directory_path() / ("tavlinor-update-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "served" / "tavlinor");
        keys_ = root_ / "keys";
        fs::create_directories(keys_);
        ASSERT_EQ(sh("cd '" + keys_.string() + "' && minisign -G -W -p k.pub -s k.sec >/dev/null 2>&1"), 0);
        ASSERT_EQ(sh("cd '" + keys_.string() + "' && minisign -G -W -p other.pub -s other.sec >/dev/null 2>&1"), 0);
        bundle_ = root_ / "opt" / "Tavlinor.app";
        write_file(bundle_ / "tavlinor", "#!/bin/sh\n");
        write_file(bundle_ / "VERSION", "1.3.5\n");
        service_ = std::make_unique<FakeService>(root_ / "served");
        ASSERT_GT(service_->port(), 0);

        auto& h = native_update::host();
        saved_ = h;
        settings_.endpoints = {url("/tavlinor/latest.json")};
        settings_.pubkey = base64_of(keys_ / "k.pub");
        h.build_updater = [this] { return platform::updater::Updater::build(settings_, "1.3.5"); };
        h.spawn = [this](std::function<void()> work) { tasks_.emplace_back(std::move(work)); };
        h.current_exe = [this]() -> Result<fs::path> { return exe_; };
        h.request_exit = [this](int code) { exits_.push_back(code); };
        h.restart = [this] { ++restarts_; };
        h.relaunch = [](const fs::path&) { return base::ok(); };
        h.on_change = [this](const native_update::State& s) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(s.status + " | " + s.detail);
        };
        exe_ = bundle_ / "tavlinor";
    }

    void TearDown() override {
        join_tasks();
        native_update::host() = saved_;
        native_update::detail::reset();
        service_.reset();
        fs::remove_all(root_);
    }

    std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(service_->port()) + path; }

    // Builds a package of a bundle with the given VERSION file, signs it with
    // `key` and publishes a manifest offering it as `version`.
    void publish(const std::string& version, const std::string& key = "k", const std::string& padding = "") {
        fs::path stage = root_ / "stage";
        fs::remove_all(stage);
        write_file(stage / "Tavlinor.app" / "tavlinor", "#!/bin/sh\n");
        write_file(stage / "Tavlinor.app" / "VERSION", version + "\n");
        if (!padding.empty()) {
            ASSERT_EQ(sh("head -c " + std::to_string(padding.size()) + " /dev/urandom > '" +
                         (stage / "Tavlinor.app" / "padding").string() + "'"),
                      0);
        }
        fs::path pkg = root_ / "served" / "pkg.tar.gz";
        ASSERT_EQ(sh("tar -C '" + stage.string() + "' -czf '" + pkg.string() + "' Tavlinor.app"), 0);
        sign(version, key);
    }

    // Signs the served package as `signed_version` for `platform` and
    // publishes the manifest, with the fake service's own publishing script.
    void sign(const std::string& signed_version, const std::string& key = "k",
              const std::string& platform = "linux-x86_64") {
        fs::path pkg = root_ / "served" / "pkg.tar.gz";
        ASSERT_EQ(sh(std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_update_server/publish.sh '" +
                     (keys_ / (key + ".sec")).string() + "' '" + pkg.string() + "' '" + signed_version + "' '" +
                     url("/pkg.tar.gz") + "' '" + (root_ / "served" / "tavlinor" / "latest.json").string() + "' '" +
                     platform + "'"),
                  0);
    }

    // Rewrites the offered version in the manifest, leaving the signature.
    void offer(const std::string& version) {
        fs::path manifest = root_ / "served" / "tavlinor" / "latest.json";
        json m = json::parse(read_file(manifest));
        m["version"] = version;
        write_file(manifest, m.dump());
    }

    void behave(const json& behaviour) { write_file(root_ / "served" / "behaviour.json", behaviour.dump()); }

    void join_tasks() {
        for (auto& t : tasks_)
            if (t.joinable()) t.join();
        tasks_.clear();
    }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    fs::path root_, keys_, bundle_, exe_;
    platform::updater::Settings settings_;
    std::unique_ptr<FakeService> service_;
    native_update::Host saved_;
    std::vector<std::thread> tasks_;
    std::vector<int> exits_;
    int restarts_ = 0;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(NativeUpdate, InitialViewBeforeAnyCheck) {
    json v = native_update::update_state();
    EXPECT_EQ(v.dump(),
              R"({"available":false,"checkedAt":null,"currentVersion":"1.3.5","detail":"No update check has completed yet.","downloadUrl":null,"fileName":null,"latestVersion":null,"localInstallerPath":null,"notes":null,"status":"idle"})");
    EXPECT_EQ(native_update::update_install().error(), "Check for updates first.");
    EXPECT_EQ(native_update::update_cancel(), v);
}

TEST_F(NativeUpdate, GoodUpdateIsInstalledAndRelaunched) {
    publish("1.4.0", "k", std::string(4000, 'x'));
    behave({{"/pkg.tar.gz", {{"chunk", 256}, {"delay", 0.01}}}});
    json v = native_update::update_check().value();
    EXPECT_EQ(v["status"], "available");
    EXPECT_EQ(v["detail"], "Version 1.4.0 is available.");
    EXPECT_EQ(v["latestVersion"], "1.4.0");
    EXPECT_EQ(v["notes"], "Notes for 1.4.0");
    EXPECT_TRUE(v["checkedAt"].get<std::string>().ends_with("+00:00"));

    v = native_update::update_install().value();
    EXPECT_EQ(v["status"], "downloading");
    EXPECT_EQ(v["detail"], "Downloading version 1.4.0…");
    // A second install while the first runs starts nothing.
    EXPECT_EQ(native_update::update_install().error(), "Check for updates first.");
    join_tasks();

    auto states = seen();
    ASSERT_GE(states.size(), 5u);
    EXPECT_EQ(states[0], "available | Version 1.4.0 is available.");
    EXPECT_EQ(states[1], "downloading | Downloading version 1.4.0…");
    int last_percent = -1;
    size_t i = 2;
    for (; i < states.size() && states[i].starts_with("downloading"); ++i) {
        int percent = std::stoi(states[i].substr(states[i].rfind(' ') + 1));
        EXPECT_GE(percent, last_percent);
        last_percent = percent;
    }
    EXPECT_EQ(last_percent, 100);
    ASSERT_EQ(states.size(), i + 2);
    EXPECT_EQ(states[i], "installing | Installing the update…");
    EXPECT_EQ(states[i + 1], "installed | Restarting Tavlinor…");
    EXPECT_EQ(read_file(bundle_ / "VERSION").substr(0, 6), "1.4.0\n");
    EXPECT_EQ(exits_, std::vector<int>{0});
    // Nothing of the staging is left beside the bundle.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), {}), 1);
}

TEST_F(NativeUpdate, RefusedPackagesLeaveTheInstalledBundleUntouched) {
    struct Case {
        const char* name;
        std::function<void(NativeUpdate&)> spoil;
        const char* error_start;
    };
    const fs::path pkg = root_ / "served" / "pkg.tar.gz";
    const fs::path manifest = root_ / "served" / "tavlinor" / "latest.json";
    std::vector<Case> cases = {
        {"tampered package",
         [&](NativeUpdate&) {
             std::string bytes = read_file(pkg);
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(pkg, bytes);
         },
         "Could not install the update: the package's signature does not match the trusted key"},
        {"other key", [](NativeUpdate& t) { t.publish("1.4.0", "other"); },
         "Could not install the update: the package was signed with key "},
        {"altered trusted comment",
         [&](NativeUpdate&) {
             json m = json::parse(read_file(manifest));
             std::string sig = m["signature"];
             auto at = sig.find("tavlinor 1.4.0");
             sig.replace(at, 14, "tavlinor 9.9.9");
             m["signature"] = sig;
             write_file(manifest, m.dump());
         },
         "Could not install the update: the signature's trusted comment was altered"},
        {"missing package", [](NativeUpdate& t) { t.behave({{"/pkg.tar.gz", {{"status", 404}}}}); },
         "Could not install the update: `Download request failed with status: 404 Not Found`"},
        // The manifest offers 1.4.0, but the signature vouches for an older package.
        {"older signed package offered as newer",
         [](NativeUpdate& t) {
             t.sign("1.3.0");
             t.offer("1.4.0");
         },
         "Could not install the update: the package's signed version 1.3.0 differs from the offered version 1.4.0"},
        {"signed for another platform", [](NativeUpdate& t) { t.sign("1.4.0", "k", "macos-aarch64"); },
         "Could not install the update: the package was signed for macos-aarch64, not for linux-x86_64"},
        {"trusted comment without a version",
         [&](NativeUpdate& t) {
             ASSERT_EQ(sh("rm -f '" + pkg.string() + ".minisig' && minisign -S -W -s '" + (t.keys_ / "k.sec").string() +
                          "' -m '" + pkg.string() + "' -t 'tavlinor 1.4.0' >/dev/null 2>&1"),
                       0);
             json m = json::parse(read_file(manifest));
             m["signature"] = read_file(pkg.string() + ".minisig");
             write_file(manifest, m.dump());
         },
         "Could not install the update: the signature's trusted comment does not name a Tavlinor version and platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        native_update::detail::reset();
        behave(json::object());
        publish("1.4.0");
        c.spoil(*this);
        ASSERT_EQ(native_update::update_check().value()["status"], "available");
        ASSERT_TRUE(native_update::update_install());
        join_tasks();
        json v = native_update::update_state();
        EXPECT_EQ(v["status"], "error");
        EXPECT_TRUE(v["detail"].get<std::string>().starts_with(c.error_start)) << v["detail"];
        // The update stays pending, so the user may try again.
        EXPECT_EQ(v["available"], true);
        EXPECT_EQ(v["latestVersion"], "1.4.0");
        EXPECT_EQ(read_file(bundle_ / "VERSION"), "1.3.5\n");
        EXPECT_TRUE(exits_.empty());
    }
}

// Whatever the manifest claims, a package whose signed version is not newer
// than the running one is refused, also when it matches the offer.
TEST_F(NativeUpdate, SignedVersionMustBeNewerThanTheRunningOne) {
    publish("1.4.0");
    std::string package = read_file(root_ / "served" / "pkg.tar.gz");
    json m = json::parse(read_file(root_ / "served" / "tavlinor" / "latest.json"));
    platform::updater::Update update{"1.4.0", std::nullopt, url("/pkg.tar.gz"), m["signature"]};
    auto newer = platform::updater::Updater::build(settings_, "1.3.5");
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_TRUE(newer->verify(update, package));
    for (const char* running : {"1.4.0", "1.5.0"}) {
        auto updater = platform::updater::Updater::build(settings_, running);
        ASSERT_TRUE(updater) << updater.error();
        EXPECT_EQ(updater->verify(update, package).error(),
                  "the package's signed version 1.4.0 is not newer than the running version " + std::string(running));
    }
}

// TAVLINOR_EXTRA_CA adds to the system's roots and never replaces them: a
// service certified by either is reached. (SSL_CERT_FILE stands in for the
// system's roots, as OpenSSL reads them.)
TEST_F(NativeUpdate, ExtraRootsAddToTheSystemRoots) {
    auto system = test_support::make_certificate(root_, "system");
    auto extra = test_support::make_certificate(root_, "extra");
    fs::create_directories(root_ / "no-roots");
    ::setenv("SSL_CERT_FILE", system.cert_pem.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (root_ / "no-roots").c_str(), 1);
    ::setenv("TAVLINOR_EXTRA_CA", extra.cert_pem.c_str(), 1);
    publish("1.4.0");
    auto check_over = [&](const test_support::Certificate& cert) -> std::string {
        FakeService tls_service(root_ / "served", &cert);
        platform::updater::Settings s = settings_;
        s.endpoints = {"https://127.0.0.1:" + std::to_string(tls_service.port()) + "/tavlinor/latest.json"};
        auto updater = platform::updater::Updater::build(s, "1.3.5");
        if (!updater) return updater.error();
        auto found = updater->check();
        if (!found) return found.error();
        return *found ? (*found)->version : "none";
    };
    EXPECT_EQ(check_over(system), "1.4.0");
    EXPECT_EQ(check_over(extra), "1.4.0");
    auto stranger = test_support::make_certificate(root_, "stranger");
    EXPECT_NE(check_over(stranger), "1.4.0");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    ::unsetenv("TAVLINOR_EXTRA_CA");
}

TEST_F(NativeUpdate, CheckOutcomesKeepWhatTheyShould) {
    publish("1.4.0");
    ASSERT_TRUE(native_update::update_check());
    // The service now offers only the running version: up to date, notes kept.
    publish("1.3.5");
    json v = native_update::update_check().value();
    EXPECT_EQ(v["status"], "up_to_date");
    EXPECT_EQ(v["detail"], "The app is up to date.");
    EXPECT_EQ(v["available"], false);
    EXPECT_EQ(v["latestVersion"], nullptr);
    EXPECT_EQ(v["notes"], "Notes for 1.4.0");
    EXPECT_EQ(native_update::update_install().error(), "Check for updates first.");

    // A failed check after a found update keeps it installable.
    publish("1.5.0");
    ASSERT_TRUE(native_update::update_check());
    behave({{"/tavlinor/latest.json", {{"status", 500}}}});
    v = native_update::update_check().value();
    EXPECT_EQ(v["status"], "error");
    EXPECT_TRUE(v["detail"].get<std::string>().starts_with("Update check failed: ")) << v["detail"];
    EXPECT_EQ(v["available"], true);
    EXPECT_EQ(v["latestVersion"], "1.5.0");
    EXPECT_TRUE(native_update::update_install());
}

TEST_F(NativeUpdate, CancelDuringSlowDownloadAndCheckWhileDownloading) {
    publish("1.4.0", "k", std::string(20000, 'y'));
    behave({{"/pkg.tar.gz", {{"chunk", 100}, {"delay", 0.05}}}});
    ASSERT_TRUE(native_update::update_check());
    json before = native_update::update_state();
    ASSERT_TRUE(native_update::update_install());
    // Wait for the download to be under way (its first progress shown).
    test_support::wait_until([] { return native_update::update_state()["detail"] != "Downloading version 1.4.0…"; });
    auto requests = read_file(root_ / "served" / "requests.log");
    json during = native_update::update_check().value();
    EXPECT_EQ(during["checkedAt"], before["checkedAt"]);
    EXPECT_EQ(read_file(root_ / "served" / "requests.log"), requests) << "a check while downloading made a request";

    json v = native_update::update_cancel();
    EXPECT_EQ(v["status"], "available");
    EXPECT_EQ(v["detail"], "Cancelled the Tavlinor update download.");
    join_tasks();
    EXPECT_EQ(native_update::update_state()["detail"], "Cancelled the Tavlinor update download.");
    EXPECT_EQ(read_file(bundle_ / "VERSION"), "1.3.5\n");

    // Installing again downloads from the start and finishes.
    behave(json::object());
    ASSERT_TRUE(native_update::update_install());
    join_tasks();
    EXPECT_EQ(native_update::update_state()["status"], "installed");
    EXPECT_EQ(read_file(bundle_ / "VERSION").substr(0, 6), "1.4.0\n");
}

TEST_F(NativeUpdate, DownloadWithoutLengthShowsNoPercentage) {
    publish("1.4.0", "k", std::string(3000, 'z'));
    behave({{"/pkg.tar.gz", {{"no_length", true}, {"chunk", 500}, {"delay", 0.01}}}});
    ASSERT_TRUE(native_update::update_check());
    ASSERT_TRUE(native_update::update_install());
    join_tasks();
    for (const auto& s : seen())
        if (s.starts_with("downloading")) {
            EXPECT_EQ(s, "downloading | Downloading version 1.4.0…");
        }
    EXPECT_EQ(native_update::update_state()["status"], "installed");
}

TEST_F(NativeUpdate, OutsideABundleTheShellRestartsInstead) {
    exe_ = root_ / "loose" / "tavlinor";
        EXPECT_EQ(native_update::relaunch_when_closed().error(), "Not running from an app bundle");
    publish("1.4.0");
    ASSERT_TRUE(native_update::update_check());
    ASSERT_TRUE(native_update::update_install());
    join_tasks();
    // Installing needs the bundle too, so the install itself fails first.
    EXPECT_EQ(native_update::update_state()["detail"], "Could not install the update: Not running from an app bundle");

    // With a bundle to install into but a relaunch that cannot start, restart.
    exe_ = bundle_ / "tavlinor";
    native_update::host().relaunch = [](const fs::path&) { return Status(base::fail("cannot start")); };
    ASSERT_TRUE(native_update::update_install());
    join_tasks();
    EXPECT_EQ(restarts_, 1);
    EXPECT_TRUE(exits_.empty());
}

TEST_F(NativeUpdate, RelaunchScriptStartsTheBundleOnceTheProcessIsGone) {
    fs::path marker = root_ / "relaunched";
    // The mark appears whole (written aside, then renamed), so the test never reads it half-written.
    write_file(bundle_ / "tavlinor", "#!/bin/sh\necho started > '" + marker.string() + ".part' && mv '" +
                                         marker.string() + ".part' '" + marker.string() + "'\n");
    fs::permissions(bundle_ / "tavlinor", fs::perms::owner_all);
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    ASSERT_TRUE(native_update::relaunch_after(gone, bundle_ / "tavlinor"));
    EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(marker); })) << "not relaunched within 10 s";
    EXPECT_EQ(read_file(marker), "started\n");
}

// The whole road through tavlinor-headless, run from an installed bundle: the
// commands answer the view, the bundle is replaced, the application exits and
// the relaunch starts the new version's executable.
TEST_F(NativeUpdate, HeadlessApplicationUpdatesItselfAndRelaunches) {
    fs::copy_file(TAVLINOR_BINARY_DIR "/tavlinor-headless", bundle_ / "tavlinor-headless");
    fs::path marker = root_ / "relaunched";
    publish("1.4.0");
    // The new version's executable only leaves a mark that it was started.
    fs::path stage = root_ / "stage";
    write_file(stage / "Tavlinor.app" / "tavlinor", "#!/bin/sh\necho started > '" + marker.string() + ".part' && mv '" +
                                                          marker.string() + ".part' '" + marker.string() + "'\n");
    fs::permissions(stage / "Tavlinor.app" / "tavlinor", fs::perms::owner_all);
    fs::path pkg = root_ / "served" / "pkg.tar.gz";
    ASSERT_EQ(sh("tar -C '" + stage.string() + "' -czf '" + pkg.string() + "' Tavlinor.app"), 0);
    sign("1.4.0");

    write_file(root_ / "endpoints.json", json{{"updates", url("")}}.dump());
    ::setenv("TAVLINOR_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
    ::setenv("TAVLINOR_UPDATE_PUBKEY", settings_.pubkey.c_str(), 1);
    fs::create_directories(root_ / "home");
    ipc::testing::HeadlessProcess app(bundle_ / "tavlinor-headless", root_ / "home");
    ::unsetenv("TAVLINOR_ENDPOINTS");
    ::unsetenv("TAVLINOR_UPDATE_PUBKEY");
    ASSERT_EQ(app.read_line(), json({{"ready", true}}));
    auto invoke = [&](int id, const char* cmd, const char* window = "main", const char* url = nullptr) {
        json line = {{"op", "invoke"}, {"id", id}, {"window", window}, {"cmd", cmd}, {"payload", json::object()}};
        if (url) line["url"] = url;
        app.send(line);
        return app.read_reply(id).value_or(json());
    };
    EXPECT_EQ(invoke(1, "native_update_state", "pet", "tavlinor-app://localhost/pet")["error"], "Native agent requires the main application page");
    EXPECT_EQ(invoke(2, "native_update_state")["value"]["status"], "idle");
    json checked = invoke(3, "native_update_check");
    EXPECT_EQ(checked["value"]["status"], "available") << checked;
    EXPECT_EQ(checked["value"]["latestVersion"], "1.4.0");
    json installing = invoke(4, "native_update_install");
    EXPECT_EQ(installing["value"]["status"], "downloading") << installing;

    std::optional<json> exit_line;
    while (auto line = app.read_line(std::chrono::seconds(30))) {
        if (line->contains("exit")) {
            exit_line = line;
            break;
        }
    }
    ASSERT_TRUE(exit_line);
    EXPECT_EQ((*exit_line)["exit"], 0);
    EXPECT_EQ(app.wait(), 0);
    EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(marker); })) << "not relaunched within 10 s";
    EXPECT_EQ(read_file(marker), "started\n");
    EXPECT_FALSE(fs::exists(bundle_ / "tavlinor-headless")) << "the old bundle was not replaced";
}

}  // namespace
