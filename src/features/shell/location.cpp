#include "features/shell/location.hpp"

#include <cmath>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/channel.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "core/ipc/ipc.hpp"

namespace os::location {

namespace loc = ::platform::location;
using nlohmann::json;

json to_json(const DeviceLocationHint& h) {
    auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
    return json{{"latitude", h.latitude},       {"longitude", h.longitude},
                {"accuracyMeters", opt(h.accuracy_meters)}, {"capturedAt", opt(h.captured_at)},
                {"source", opt(h.source)},       {"label", opt(h.label)}};
}

std::string to_text(const DeviceLocationHint& h) {
    json j = to_json(h);
    std::string out = "{";
    bool first = true;
    for (const char* key : {"latitude", "longitude", "accuracyMeters", "capturedAt", "source", "label"}) {
        if (!first) out += ',';
        first = false;
        out += json(key).dump();
        out += ':';
        out += j[key].dump();
    }
    return out + "}";
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

}  // namespace

std::optional<std::string> captured_at_text(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    double ms_d = std::round(seconds * 1000.0);  // halves away from zero
    // Four-digit years only: beyond them the calendar text has no representation here.
    if (std::fabs(ms_d) > 253402300799999.0 + 62135596800000.0) return std::nullopt;
    auto ms = static_cast<std::int64_t>(ms_d);
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t rem = ms - days * 86400000;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return std::nullopt;
    int hh = static_cast<int>(rem / 3600000), mm = static_cast<int>(rem / 60000 % 60),
        ss = static_cast<int>(rem / 1000 % 60), milli = static_cast<int>(rem % 1000);
    char buf[64];
    if (milli)
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03d+00:00", static_cast<long long>(y), m, d,
                      hh, mm, ss, milli);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<long long>(y), m, d, hh,
                      mm, ss);
    return std::string(buf);
}

void open_location_settings() { loc::service()->open_location_settings(); }

namespace platform {

std::string status_label(std::int32_t status) {
    switch (status) {
        case loc::kNotDetermined: return "not_determined";
        case loc::kRestricted: return "restricted";
        case loc::kDenied: return "denied";
        case loc::kAuthorizedAlways: return "authorized_always";
        case loc::kAuthorizedWhenInUse: return "authorized_when_in_use";
        default: return "unknown";
    }
}

std::string native_device_location_authorization_label() {
    auto svc = loc::service();
    if (!svc->location_services_enabled()) return "services_disabled";
    auto manager = svc->new_manager();
    return status_label(manager->authorization_status());
}

std::optional<DeviceLocationHint> extract_device_location(const std::optional<loc::Fix>& fix) {
    if (!fix) return std::nullopt;
    if (!std::isfinite(fix->latitude) || !std::isfinite(fix->longitude)) return std::nullopt;
    DeviceLocationHint h;
    h.latitude = fix->latitude;
    h.longitude = fix->longitude;
    if (std::isfinite(fix->horizontal_accuracy) && fix->horizontal_accuracy >= 0)
        h.accuracy_meters = fix->horizontal_accuracy;
    if (fix->timestamp) h.captured_at = captured_at_text(*fix->timestamp);
    h.source = "native_core_location";
    return h;
}

namespace {

// What one request's worker shares with its delegate.
struct LocationDelegateState {
    std::optional<DeviceLocationHint> location;
    std::optional<std::string> last_error;
    bool authorization_lost = false;
};

class TavlinorLocationDelegate : public loc::Delegate {
public:
    explicit TavlinorLocationDelegate(std::shared_ptr<std::pair<std::mutex, LocationDelegateState>> s)
        : shared_(std::move(s)) {}
    void did_update_locations(const std::vector<loc::Fix>& locations) override {
        if (locations.empty()) return;
        auto hint = extract_device_location(locations.back());
        if (!hint) return;
        std::lock_guard lock(shared_->first);
        shared_->second.location = std::move(hint);
        shared_->second.authorization_lost = false;
    }
    void did_fail_with_error(std::int64_t code) override {
        std::lock_guard lock(shared_->first);
        shared_->second.last_error = "CoreLocation didFailWithError code=" + std::to_string(code);
    }
    void did_change_authorization_status(std::int32_t status) override {
        if (status == loc::kRestricted || status == loc::kDenied) {
            std::lock_guard lock(shared_->first);
            shared_->second.authorization_lost = true;
        }
    }

private:
    std::shared_ptr<std::pair<std::mutex, LocationDelegateState>> shared_;
};

bool authorized(std::int32_t s) { return s == loc::kAuthorizedAlways || s == loc::kAuthorizedWhenInUse; }

}  // namespace

Result<DeviceLocationHint> fetch_current_location(std::chrono::milliseconds time_limit) {
    auto svc = loc::service();
    if (!svc->location_services_enabled()) return base::fail("CoreLocation services_disabled");
    auto manager = svc->new_manager();
    auto initial = manager->authorization_status();
    if (initial == loc::kRestricted || initial == loc::kDenied)
        return base::fail("CoreLocation not authorized before request: status=" + status_label(initial));

    auto shared = std::make_shared<std::pair<std::mutex, LocationDelegateState>>();
    auto delegate = std::make_shared<TavlinorLocationDelegate>(shared);
    const auto start = base::mono_now();
    manager->set_delegate(delegate);
    manager->set_desired_accuracy(100.0);

    auto finish = [&] {
        manager->stop_updating_location();
        manager->set_delegate(nullptr);
    };
    auto last_error = [&] {
        std::lock_guard lock(shared->first);
        return shared->second.last_error.value_or("<none>");
    };

    bool updates_started = false;
    std::optional<base::MonoTime> last_ask;
    bool permission_asked = false;
    for (;;) {
        auto status = manager->authorization_status();
        if (authorized(status)) {
            auto now = base::mono_now();
            if (!updates_started) {
                manager->start_updating_location();
                manager->request_location();
                updates_started = true;
                last_ask = now;
            } else if (!last_ask || now - *last_ask >= std::chrono::seconds(2)) {
                manager->request_location();
                last_ask = now;
            }
        } else if (status == loc::kNotDetermined) {
            if (!permission_asked) {
                manager->request_when_in_use_authorization();
                permission_asked = true;
            }
        } else if (status == loc::kRestricted || status == loc::kDenied) {
            finish();
            return base::fail("CoreLocation authorization became unavailable while requesting location: status=" +
                              status_label(status));
        }

        std::optional<DeviceLocationHint> fix;
        bool lost = false;
        {
            std::lock_guard lock(shared->first);
            fix = shared->second.location;
            lost = shared->second.authorization_lost;
        }
        if (fix) {
            finish();
            return *fix;
        }
        if (lost) {
            finish();
            auto now_status = manager->authorization_status();
            return base::fail("CoreLocation finished without a device location: status=" + status_label(now_status) +
                              "; last_error=" + last_error());
        }
        if (auto held = extract_device_location(manager->location())) {
            finish();
            return *held;
        }
        // An unknown status value also ends at the time limit, so no worker runs for ever.
        if (base::mono_now() - start >= time_limit) {
            finish();
            auto now_status = manager->authorization_status();
            return base::fail("CoreLocation did not return a device location before timeout_ms=" +
                              std::to_string(time_limit.count()) + "; status=" + status_label(now_status) +
                              "; last_error=" + last_error());
        }
        manager->run_until(base::mono_now() + std::chrono::milliseconds(200));
    }
}

namespace {

// Live request workers at once. Each request needs a thread of its own that
// pumps its run loop; beyond this many a request is refused as if the thread
// could not be started, so that requests cannot exhaust the process's threads.
constexpr int kMaxLocationWorkers = 64;
std::atomic<int> g_location_workers{0};

// One request's answer: the worker's result or the caller's time limit,
// whichever comes first; later ones are dropped.
struct PendingRequest {
    std::mutex mutex;
    std::function<void(Result<DeviceLocationHint>)> done;
    std::shared_ptr<base::Clock::Timer> timer;

    void deliver(Result<DeviceLocationHint> result) {
        std::function<void(Result<DeviceLocationHint>)> fn;
        std::shared_ptr<base::Clock::Timer> t;
        {
            std::lock_guard lock(mutex);
            fn = std::move(done);
            t = std::move(timer);
            done = nullptr;
        }
        if (t) t->cancel();
        if (fn) fn(std::move(result));
    }
};

Result<DeviceLocationHint> waited(std::string_view why) {
    return base::fail("Timed out while waiting for device location: " + std::string(why));
}

}  // namespace

void request_native_device_location_async(std::chrono::milliseconds time_limit,
                                          std::function<void(Result<DeviceLocationHint>)> done) {
    auto pending = std::make_shared<PendingRequest>();
    pending->done = std::move(done);
    if (g_location_workers.fetch_add(1) >= kMaxLocationWorkers) {
        g_location_workers.fetch_sub(1);
        pending->deliver(base::fail("Failed to start CoreLocation worker thread: " + base::os_error_text(EAGAIN)));
        return;
    }
    // The caller's wait is a timer, not a thread: the time limit plus 2 seconds.
    auto timer = base::call_after(time_limit + std::chrono::seconds(2),
                                  [pending] { pending->deliver(waited("timed out waiting on channel")); });
    {
        std::lock_guard lock(pending->mutex);
        pending->timer = timer;
    }
    auto thread = base::spawn_thread({.name = "tavlinor-corelocation"}, [pending, time_limit] {
        // However the worker ends, its slot is freed and the caller hears of it.
        struct End {
            std::shared_ptr<PendingRequest> pending;
            ~End() {
                g_location_workers.fetch_sub(1);
                pending->deliver(waited("channel is empty and sending half is closed"));
            }
        } end{pending};
        pending->deliver(fetch_current_location(time_limit));
    });
    if (!thread) {
        g_location_workers.fetch_sub(1);
        pending->deliver(base::fail("Failed to start CoreLocation worker thread: " + thread.error()));
        return;
    }
    thread->detach();
}

Result<DeviceLocationHint> request_native_device_location(std::chrono::milliseconds time_limit) {
    auto [tx, rx] = base::oneshot<Result<DeviceLocationHint>>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    request_native_device_location_async(time_limit, [sender](Result<DeviceLocationHint> result) {
        (void)sender->send(std::move(result));
    });
    auto got = rx.recv();
    if (!got) return base::fail(std::string(kWorkerStopped));
    return std::move(*got);
}

}  // namespace platform

namespace {

constexpr std::uint8_t kOwner = 1;  // application shell

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_device_location_status", ipc::Form::sync, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call&) -> Result<json> {
                      return json(platform::native_device_location_authorization_label());
                  }});
    commands.add({"native_device_location_request", ipc::Form::async, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call& call) -> Result<json> {
                      auto label = platform::native_device_location_authorization_label();
                      if (label == "services_disabled" || label == "restricted" || label == "denied") {
                          open_location_settings();
                          return base::fail(std::string(kAccessOff));
                      }
                      // The request waits on a timer and its own worker, never on a pool worker.
                      struct Answer {
                          ::platform::shell::Responder responder;
                          ~Answer() {
                              if (!responder.answered()) responder.reject(std::string(kWorkerStopped));
                          }
                      };
                      auto answer = std::make_shared<Answer>();
                      answer->responder = call.defer();
                      platform::request_native_device_location_async(
                          kRequestTimeLimit, [answer](Result<DeviceLocationHint> got) {
                              if (got)
                                  answer->responder.resolve(ipc::ordered(to_text(*got)));
                              else
                                  answer->responder.reject(got.error());
                          });
                      return json(nullptr);
                  }});
});

}  // namespace

}  // namespace os::location
