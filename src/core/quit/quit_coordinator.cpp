#include "core/quit/quit_coordinator.hpp"

#include <mutex>

namespace run {

namespace {

std::mutex& coordinator_mutex() {
    static std::mutex m;
    return m;
}
QuitCoordinator& coordinator() {
    static QuitCoordinator c;
    return c;
}

}  // namespace

bool quit_request(platform::shell::App& app) {
    std::function<bool(platform::shell::App&)> request;
    {
        std::lock_guard lock(coordinator_mutex());
        request = coordinator().request;
    }
    return request ? request(app) : true;
}

void quit_cancel_and_clean(platform::shell::App& app) {
    std::function<void(platform::shell::App&)> fn;
    {
        std::lock_guard lock(coordinator_mutex());
        fn = coordinator().cancel_and_clean;
    }
    if (fn) fn(app);
}

void set_quit_coordinator(QuitCoordinator c) {
    std::lock_guard lock(coordinator_mutex());
    coordinator() = std::move(c);
}

}  // namespace run
