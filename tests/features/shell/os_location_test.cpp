// Device location on the simulated location service, with a manual clock.

#include <future>
#include <limits>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.hpp"
#include "support/harness.hpp"
#include "core/ipc/ipc.hpp"
#include "platform/location.hpp"
#include "features/shell/location.hpp"

namespace {

namespace loc = platform::location;
using nlohmann::json;
using os::location::captured_at_text;

TEST(DeviceLocation, CapturedAtIsRoundedToTheMillisecondInUtc) {
    EXPECT_EQ(captured_at_text(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(captured_at_text(1.5), "1970-01-01T00:00:01.500+00:00");
    EXPECT_EQ(captured_at_text(1.0004), "1970-01-01T00:00:01+00:00");
    EXPECT_EQ(captured_at_text(1.0005), "1970-01-01T00:00:01.001+00:00");
    EXPECT_EQ(captured_at_text(-0.0005), "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(captured_at_text(1765990800.25), "2025-12-17T17:00:00.250+00:00");
    EXPECT_EQ(captured_at_text(std::nan("")), std::nullopt);
    EXPECT_EQ(captured_at_text(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(captured_at_text(1e15), std::nullopt);
}

TEST(DeviceLocation, HintsKeepNullsAndDropUnusableFixes) {
    auto h = os::location::platform::extract_device_location(loc::Fix{35.5, 139.25, -1, std::nullopt});
    ASSERT_TRUE(h);
    EXPECT_EQ(os::location::to_json(*h), (json{{"latitude", 35.5},
                                               {"longitude", 139.25},
                                               {"accuracyMeters", nullptr},
                                               {"capturedAt", nullptr},
                                               {"source", "native_core_location"},
                                               {"label", nullptr}}));
    EXPECT_FALSE(os::location::platform::extract_device_location(loc::Fix{std::nan(""), 1, 5, 0}));
    EXPECT_FALSE(os::location::platform::extract_device_location(std::nullopt));
}

class LocationFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_shared<loc::SimulatedService>();
        loc::set_service(sim_);
    }
    void TearDown() override { loc::set_service(nullptr); }
    void script(loc::SimulatedService::Script s) { sim_->set_script(std::move(s)); }

    // Runs the worker to its end, moving the manual clock whenever it waits.
    Result<os::location::DeviceLocationHint> fetch() {
        auto done = std::async(std::launch::async,
                               [] { return os::location::platform::fetch_current_location(std::chrono::seconds(12)); });
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (clock_->waiters() == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            clock_->advance(std::chrono::milliseconds(200));
            // One step at a time: let a woken worker run before time moves again.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (clock_->waiters() > 0 && std::chrono::steady_clock::now() < until) {
            }
        }
        return done.get();
    }

    base::ScopedManualClock clock_;
    std::shared_ptr<loc::SimulatedService> sim_;
};

TEST_F(LocationFixture, AuthorizationLabels) {
    EXPECT_EQ(os::location::platform::native_device_location_authorization_label(), "services_disabled");
    const std::pair<int, const char*> cases[] = {{0, "not_determined"},      {1, "restricted"},
                                                 {2, "denied"},              {3, "authorized_always"},
                                                 {4, "authorized_when_in_use"}, {7, "unknown"}};
    for (auto [status, label] : cases) {
        script({.services_enabled = true, .status = status});
        EXPECT_EQ(os::location::platform::native_device_location_authorization_label(), label);
    }
}

TEST_F(LocationFixture, WorkerOutcomes) {
    const loc::Fix fix{48.85, 2.35, 20, 1765990800.0};
    struct Case {
        const char* name;
        loc::SimulatedService::Script script;
        const char* error;  // nullptr: the fix
        int permission_requests;
    };
    const Case cases[] = {
        {"granted later",
         {.services_enabled = true, .status = loc::kNotDetermined, .permission_answer = loc::kAuthorizedWhenInUse,
          .permission_delay = std::chrono::seconds(3), .fix = fix},
         nullptr, 1},
        {"already authorized", {.services_enabled = true, .status = loc::kAuthorizedAlways, .fix = fix}, nullptr, 0},
        {"fix the system already holds",
         {.services_enabled = true, .status = loc::kAuthorizedAlways, .prior_fix = fix}, nullptr, 0},
        {"services off", {.services_enabled = false}, "CoreLocation services_disabled", 0},
        {"denied before", {.services_enabled = true, .status = loc::kDenied},
         "CoreLocation not authorized before request: status=denied", 0},
        {"denied while asking",
         {.services_enabled = true, .status = loc::kNotDetermined, .permission_answer = loc::kDenied},
         "CoreLocation authorization became unavailable while requesting location: status=denied", 1},
        {"no answer", {.services_enabled = true, .status = loc::kNotDetermined},
         "CoreLocation did not return a device location before timeout_ms=12000; status=not_determined; "
         "last_error=<none>",
         1},
        {"failure then nothing",
         {.services_enabled = true, .status = loc::kAuthorizedWhenInUse, .failure_codes = {0}},
         "CoreLocation did not return a device location before timeout_ms=12000; status=authorized_when_in_use; "
         "last_error=CoreLocation didFailWithError code=0",
         0},
    };
    for (const auto& c : cases) {
        sim_ = std::make_shared<loc::SimulatedService>(c.script);
        loc::set_service(sim_);
        auto r = fetch();
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->latitude, 48.85) << c.name;
            EXPECT_EQ(r->captured_at, "2025-12-17T17:00:00+00:00") << c.name;
            EXPECT_EQ(r->accuracy_meters, 20) << c.name;
        }
        EXPECT_EQ(sim_->permission_requests(), c.permission_requests) << c.name;
    }
}

TEST_F(LocationFixture, RepeatsTheOneFixRequestEveryTwoSeconds) {
    script({.services_enabled = true, .status = loc::kAuthorizedAlways});
    auto r = fetch();
    ASSERT_FALSE(r);
    // Asked at 0 s, then every 2 s until the 12-second limit: 0, 2, 4, 6, 8, 10 (and 12 at most).
    EXPECT_GE(sim_->fix_requests(), 6);
    EXPECT_LE(sim_->fix_requests(), 7);
}

TEST_F(LocationFixture, TheCallerStopsWaitingTwoSecondsAfterTheTimeLimit) {
    // A service that hangs: the worker never answers within the wait.
    struct Hanging : loc::SimulatedService {
        std::atomic<bool> woke{false};
        bool location_services_enabled() override {
            base::clock().sleep_for(std::chrono::seconds(60));
            woke = true;
            return false;
        }
    };
    auto hanging = std::make_shared<Hanging>();
    loc::set_service(hanging);
    auto done = std::async(std::launch::async, [] {
        return os::location::platform::request_native_device_location(std::chrono::seconds(12));
    });
    ASSERT_TRUE(clock_->wait_for_waiters(1));  // the worker; the caller waits on a timer
    clock_->advance(std::chrono::seconds(14));
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timed out while waiting for device location: timed out waiting on channel");
    clock_->advance(std::chrono::seconds(60));  // let the worker end before the clock goes
    while (!hanging->woke) std::this_thread::yield();
}

TEST_F(LocationFixture, CommandsCheckTheCallerAndOpenSettingsWhenAccessIsOff) {
    ipc::testing::Harness h;
    ipc::register_all_commands();
    auto status = h.invoke("native_device_location_status");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.value, "services_disabled");
    EXPECT_EQ(h.invoke("native_device_location_status", json::object(), "pet", "tavlinor-app://localhost/pet").value,
              "Native agent requires the main application page");

    auto request = h.invoke("native_device_location_request");
    EXPECT_EQ(request.value, std::string("Location access is off, so Location Services in System Settings is open. Allow Tavlinor, then ask again."));
    EXPECT_EQ(sim_->settings_opened(), 1);
    EXPECT_EQ(sim_->fix_requests(), 0);

    script({.services_enabled = true, .status = loc::kAuthorizedAlways, .prior_fix = loc::Fix{1, 2, 3, 0}});
    auto ok = h.invoke("native_device_location_request");
    ASSERT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(ok.value["latitude"], 1.0);
    EXPECT_EQ(ok.value["source"], "native_core_location");
}

// Many requests at once: each waits on a timer rather than a pool worker, and
// the request workers have a ceiling, so the process keeps its threads and
// keeps answering other commands.
TEST(LocationLoad, AThousandRequestsHoldNoMoreThanTheirWorkers) {
    auto home = std::filesystem::temp_directory_path() / ("tavlinor-location-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    {
        ipc::testing::HeadlessProcess p(std::filesystem::path(TAVLINOR_BINARY_DIR) / "tavlinor-headless", home);
        ASSERT_TRUE(p.read_line());
        // Authorized, but no fix ever comes: every request runs to its 12 s limit.
        ASSERT_TRUE(p.send({{"op", "simulate"}, {"id", "sim"}, {"service", "location"}, {"enabled", true},
                            {"status", 3}}));
        ASSERT_TRUE(p.read_reply("sim"));
        std::string batch;
        for (int i = 0; i < 1000; ++i)
            batch += json{{"op", "invoke"}, {"id", i}, {"window", "main"}, {"cmd", "native_device_location_request"}}
                         .dump() + "\n";
        ASSERT_TRUE(p.send_raw(batch));
        int refused = 0;
        while (refused < 1000 - 64) {
            auto line = p.read_line(std::chrono::seconds(30));
            ASSERT_TRUE(line) << "only " << refused << " refusals";
            if (!line->contains("id") || !line->at("id").is_number()) continue;
            ASSERT_EQ(line->value("ok", true), false) << p.last_raw();
            EXPECT_EQ(line->at("error"),
                      "Failed to start CoreLocation worker thread: Resource temporarily unavailable (os error 11)");
            ++refused;
        }
        std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
        std::string key;
        long threads = -1;
        while (status >> key)
            if (key == "Threads:") status >> threads;
        EXPECT_GT(threads, 64);
        // The 64 workers, at most one command's share of the pool (a quarter of
        // its 512) left idle by the burst, and the application's own few.
        EXPECT_LT(threads, 64 + 128 + 20) << "threads while 64 requests wait";

        // Other commands are answered at once meanwhile.
        ASSERT_TRUE(p.send({{"op", "invoke"}, {"id", "other"}, {"window", "main"}, {"cmd", "native_quit_status"}}));
        auto other = p.read_reply("other", std::chrono::seconds(5));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->value("ok", false), true);
    }
    std::filesystem::remove_all(home);
}

}  // namespace
