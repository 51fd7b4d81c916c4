#pragma once
// The coding-model server: one shared server for "dazire-27d" with two
// slots, obtained under one start lock and counted while calls use it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"

namespace native_coder {

inline constexpr const char* kStateUnavailable = "Coding model state unavailable";
inline constexpr const char* kHelperBusy =
    "A helper Mac is running an agent job; the big model starts when it finishes.";

std::atomic<std::uint32_t>& in_use();

// What a coding-model call holds while it runs; dropping it counts IN_USE down.
class Endpoint {
public:
    Endpoint(std::string key, std::string certificate, std::uint16_t port);
    Endpoint(Endpoint&& other) noexcept;
    Endpoint& operator=(Endpoint&&) = delete;
    ~Endpoint();
    std::string key, certificate;
    std::uint16_t port = 0;

private:
    bool counted_ = true;
};

// Helper-Mac facts the start decision needs (the compute cluster answers them).
struct Cluster {
    bool has_helpers = false;
    bool lanes_busy = false;
};

Result<Endpoint> endpoint(const std::filesystem::path& vault_root, const native_mac_gguf::CancelFlag& cancel,
                          Cluster cluster = {}, platform::Profile profile = platform::profile());

// Starts, once, the "coder-idle" watcher: every 30 s it refreshes the last
// use while calls hold endpoints, and stops the server after 300 s unused.
void watch_idle();
// Stops the coding-model server now (calls still using it see it vanish).
void stop();
bool running();

}  // namespace native_coder
