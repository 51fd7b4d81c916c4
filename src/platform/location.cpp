#include "platform/location.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

namespace platform::location {

namespace {

std::mutex& service_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Service>& service_slot() {
    static std::shared_ptr<Service> s = std::make_shared<SimulatedService>();
    return s;
}

}  // namespace

std::shared_ptr<Service> service() {
    std::lock_guard lock(service_mutex());
    return service_slot();
}

void set_service(std::shared_ptr<Service> s) {
    std::lock_guard lock(service_mutex());
    service_slot() = s ? std::move(s) : std::make_shared<SimulatedService>();
}

// One manager of the simulated service: its callbacks are queued with their
// due time and delivered only inside run_until(), on the calling thread.
class SimulatedManager : public Manager {
public:
    explicit SimulatedManager(std::shared_ptr<SimulatedService> svc) : owner_(std::move(svc)), svc_(*owner_) {
        std::lock_guard lock(svc_.mutex_);
        status_ = svc_.script_.status;
        last_ = svc_.script_.prior_fix;
    }

    std::int32_t authorization_status() override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void set_delegate(std::shared_ptr<Delegate> d) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(d);
    }
    void set_desired_accuracy(double) override {}
    void request_when_in_use_authorization() override {
        std::optional<std::int32_t> answer;
        base::Duration delay;
        {
            std::lock_guard lock(svc_.mutex_);
            ++svc_.permission_requests_;
            answer = svc_.script_.permission_answer;
            delay = svc_.script_.permission_delay;
        }
        if (!answer) return;
        std::int32_t status = *answer;
        schedule(delay, [this, status](Delegate* d) {
            {
                std::lock_guard lock(mutex_);
                status_ = status;
            }
            if (d) d->did_change_authorization_status(status);
        });
    }
    void start_updating_location() override {}
    void request_location() override {
        std::optional<Fix> fix;
        std::optional<std::int64_t> failure;
        base::Duration delay;
        {
            std::lock_guard lock(svc_.mutex_);
            ++svc_.fix_requests_;
            auto& s = svc_.script_;
            if (!s.failure_codes.empty()) {
                failure = s.failure_codes.front();
                s.failure_codes.erase(s.failure_codes.begin());
            } else {
                fix = s.fix;
            }
            delay = s.fix_delay;
        }
        if (failure) {
            std::int64_t code = *failure;
            schedule(delay, [code](Delegate* d) {
                if (d) d->did_fail_with_error(code);
            });
        } else if (fix) {
            Fix f = *fix;
            schedule(delay, [this, f](Delegate* d) {
                {
                    std::lock_guard lock(mutex_);
                    last_ = f;
                }
                if (d) d->did_update_locations({f});
            });
        }
    }
    void stop_updating_location() override {}
    std::optional<Fix> location() override {
        std::lock_guard lock(mutex_);
        return last_;
    }
    void run_until(base::MonoTime deadline) override {
        for (;;) {
            std::function<void(Delegate*)> due;
            base::MonoTime next = deadline;
            {
                std::lock_guard lock(mutex_);
                auto now = base::mono_now();
                auto it = std::min_element(pending_.begin(), pending_.end(),
                                           [](auto& a, auto& b) { return a.first < b.first; });
                if (it != pending_.end() && it->first <= now) {
                    due = std::move(it->second);
                    pending_.erase(it);
                } else if (it != pending_.end()) {
                    next = std::min(next, it->first);
                }
            }
            if (due) {
                std::shared_ptr<Delegate> d;
                {
                    std::lock_guard lock(mutex_);
                    d = delegate_;
                }
                due(d.get());
                continue;
            }
            if (base::mono_now() >= deadline) return;
            base::clock().sleep_until(next);
        }
    }

private:
    void schedule(base::Duration delay, std::function<void(Delegate*)> fn) {
        std::lock_guard lock(mutex_);
        pending_.emplace_back(base::mono_now() + delay, std::move(fn));
    }

    std::shared_ptr<SimulatedService> owner_;
    SimulatedService& svc_;
    std::mutex mutex_;
    std::int32_t status_ = kNotDetermined;
    std::optional<Fix> last_;
    std::shared_ptr<Delegate> delegate_;
    std::vector<std::pair<base::MonoTime, std::function<void(Delegate*)>>> pending_;
};

void SimulatedService::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}
SimulatedService::Script SimulatedService::script() const {
    std::lock_guard lock(mutex_);
    return script_;
}
int SimulatedService::permission_requests() const {
    std::lock_guard lock(mutex_);
    return permission_requests_;
}
int SimulatedService::fix_requests() const {
    std::lock_guard lock(mutex_);
    return fix_requests_;
}
int SimulatedService::settings_opened() const {
    std::lock_guard lock(mutex_);
    return settings_opened_;
}
bool SimulatedService::location_services_enabled() {
    std::lock_guard lock(mutex_);
    return script_.services_enabled;
}
std::unique_ptr<Manager> SimulatedService::new_manager() {
    return std::make_unique<SimulatedManager>(shared_from_this());
}
void SimulatedService::open_location_settings() {
    std::lock_guard lock(mutex_);
    ++settings_opened_;
}

namespace {

Result<Fix> read_fix(const nlohmann::json& j) {
    if (!j.is_object()) return base::fail("a fix is an object {latitude, longitude, accuracy, timestamp}");
    Fix f;
    try {
        f.latitude = j.at("latitude").get<double>();
        f.longitude = j.at("longitude").get<double>();
        f.horizontal_accuracy = j.value("accuracy", 0.0);
        if (j.contains("timestamp") && !j["timestamp"].is_null()) f.timestamp = j["timestamp"].get<double>();
    } catch (const nlohmann::json::exception& e) {
        return base::fail(std::string("bad fix: ") + e.what());
    }
    return f;
}

}  // namespace

Status SimulatedService::apply(const nlohmann::json& line) {
    Script s = script();
    try {
        if (line.contains("enabled")) s.services_enabled = line["enabled"].get<bool>();
        if (line.contains("status")) s.status = line["status"].get<std::int32_t>();
        if (line.contains("permissionAnswer")) {
            s.permission_answer = line["permissionAnswer"].is_null()
                                      ? std::nullopt
                                      : std::optional<std::int32_t>(line["permissionAnswer"].get<std::int32_t>());
        }
        if (line.contains("permissionDelayMs"))
            s.permission_delay = std::chrono::milliseconds(line["permissionDelayMs"].get<std::int64_t>());
        if (line.contains("priorFix"))
            s.prior_fix = line["priorFix"].is_null() ? std::nullopt : std::optional<Fix>(TRY(read_fix(line["priorFix"])));
        if (line.contains("fix"))
            s.fix = line["fix"].is_null() ? std::nullopt : std::optional<Fix>(TRY(read_fix(line["fix"])));
        if (line.contains("fixDelayMs")) s.fix_delay = std::chrono::milliseconds(line["fixDelayMs"].get<std::int64_t>());
        if (line.contains("failureCodes")) s.failure_codes = line["failureCodes"].get<std::vector<std::int64_t>>();
    } catch (const nlohmann::json::exception& e) {
        return base::fail(std::string("bad location script: ") + e.what());
    }
    set_script(std::move(s));
    return base::ok();
}

}  // namespace platform::location
