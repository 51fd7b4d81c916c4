#include "features/browser_bridge/api/browser_extension.hpp"

#include <mutex>
#include <optional>

namespace native_browser_extension {

namespace {
struct BridgeState {
    std::mutex lock;
    std::optional<std::uint64_t> connection;
};
BridgeState& state() {
    static BridgeState s;
    return s;
}
}  // namespace

bool connected() {
    auto& s = state();
    std::lock_guard g(s.lock);
    return s.connection.has_value();
}

void record_connection(std::uint64_t generation) {
    auto& s = state();
    std::lock_guard g(s.lock);
    s.connection = generation;
}

void record_disconnect() {
    auto& s = state();
    std::lock_guard g(s.lock);
    s.connection.reset();
}

}  // namespace native_browser_extension
