#pragma once
// A local vision server as a provider session holds it: its loopback port,
// bearer key, pinned certificate and liveness check. The server's own launch
// policy lives with the vision runtime; the model layer only uses one that a
// session already holds.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace native_local_vision {

class Server {
public:
    virtual ~Server() = default;
    virtual const std::string& key() const = 0;
    virtual std::uint16_t port() const = 0;
    virtual const std::string& certificate() const = 0;  // DER
    virtual Status check_alive(const std::shared_ptr<std::atomic<bool>>& cancel) = 0;
};

}  // namespace native_local_vision

namespace native_mac_vision {
// The MLX vision server exists only in Apple-Silicon builds.
struct Server {};
inline void park(Server) {}
}  // namespace native_mac_vision
