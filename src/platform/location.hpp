#pragma once
// Device location, shaped like the system location service the application
// was designed for: a service-wide switch, per-manager authorization, one-fix
// requests, and delegate callbacks delivered while the creating thread pumps
// its run loop.
//
// Linux has no such service: the default is the simulated service with
// location services switched off. Tests and the headless shell script the
// simulation (permission answers, fixes, failures, delays); every delay runs
// on base::clock(), so a manual clock drives it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace platform::location {

// Authorization status values as the service reports them.
inline constexpr std::int32_t kNotDetermined = 0;
inline constexpr std::int32_t kRestricted = 1;
inline constexpr std::int32_t kDenied = 2;
inline constexpr std::int32_t kAuthorizedAlways = 3;
inline constexpr std::int32_t kAuthorizedWhenInUse = 4;

struct Fix {
    double latitude = 0;
    double longitude = 0;
    double horizontal_accuracy = 0;   // metres; negative when unknown
    std::optional<double> timestamp;  // seconds since 1970; none when missing
};

// The callbacks of one manager; called on the manager's thread, inside run_until().
class Delegate {
public:
    virtual ~Delegate() = default;
    virtual void did_update_locations(const std::vector<Fix>& locations) = 0;
    virtual void did_fail_with_error(std::int64_t code) = 0;
    virtual void did_change_authorization_status(std::int32_t status) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;
    virtual std::int32_t authorization_status() = 0;
    virtual void set_delegate(std::shared_ptr<Delegate> delegate) = 0;  // nullptr detaches
    virtual void set_desired_accuracy(double metres) = 0;
    virtual void request_when_in_use_authorization() = 0;
    virtual void start_updating_location() = 0;
    virtual void request_location() = 0;
    virtual void stop_updating_location() = 0;
    // The manager's most recent fix, if any.
    virtual std::optional<Fix> location() = 0;
    // Pumps the calling thread's run loop until `deadline`, delivering due callbacks.
    virtual void run_until(base::MonoTime deadline) = 0;
};

class Service {
public:
    virtual ~Service() = default;
    virtual bool location_services_enabled() = 0;
    virtual std::unique_ptr<Manager> new_manager() = 0;
    // Opens the Location Services settings (not waited for; failures ignored).
    virtual void open_location_settings() = 0;
};

// The process-wide service; replaceable for tests and the headless shell.
// Callers keep the returned pointer for as long as they use the service.
std::shared_ptr<Service> service();
void set_service(std::shared_ptr<Service> service);

// A scriptable location service.
class SimulatedService : public Service, public std::enable_shared_from_this<SimulatedService> {
public:
    struct Script {
        bool services_enabled = false;
        std::int32_t status = kNotDetermined;
        // How a permission request is answered: the new status (allowed or
        // denied) after `permission_delay`, or no answer at all.
        std::optional<std::int32_t> permission_answer;
        base::Duration permission_delay = std::chrono::milliseconds(500);
        // A fix the system already holds before any request.
        std::optional<Fix> prior_fix;
        // What a request for one fix brings, after `fix_delay`: failures first
        // (one per request, in order), then the fix if there is one.
        std::vector<std::int64_t> failure_codes;
        std::optional<Fix> fix;
        base::Duration fix_delay = std::chrono::milliseconds(300);
    };

    SimulatedService() = default;
    explicit SimulatedService(Script script) : script_(std::move(script)) {}

    void set_script(Script script);
    Script script() const;
    // Reads the headless `simulate` line for the service "location".
    Status apply(const nlohmann::json& line);

    // What the simulation saw.
    int permission_requests() const;
    int fix_requests() const;
    int settings_opened() const;

    bool location_services_enabled() override;
    std::unique_ptr<Manager> new_manager() override;
    void open_location_settings() override;

private:
    friend class SimulatedManager;
    mutable std::mutex mutex_;
    Script script_;
    int permission_requests_ = 0;
    int fix_requests_ = 0;
    int settings_opened_ = 0;
};

}  // namespace platform::location
