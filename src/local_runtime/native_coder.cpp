#include "local_runtime/native_coder.hpp"

#include <mutex>

#include "base/poisonable.hpp"

namespace native_coder {

namespace {

std::mutex& starting() {
    static std::mutex m;
    return m;
}

base::Poisonable<std::unique_ptr<native_mac_gguf::Server>>& coder() {
    static base::Poisonable<std::unique_ptr<native_mac_gguf::Server>> cell;
    return cell;
}

}  // namespace

std::atomic<std::uint32_t>& in_use() {
    static std::atomic<std::uint32_t> n{0};
    return n;
}

Endpoint::Endpoint(std::string k, std::string c, std::uint16_t p) : key(std::move(k)), certificate(std::move(c)), port(p) {
    in_use().fetch_add(1);
}

Endpoint::Endpoint(Endpoint&& other) noexcept
    : key(std::move(other.key)), certificate(std::move(other.certificate)), port(other.port), counted_(other.counted_) {
    other.counted_ = false;
}

Endpoint::~Endpoint() {
    if (counted_) in_use().fetch_sub(1);
}

Result<Endpoint> endpoint(const std::filesystem::path& vault_root, const native_mac_gguf::CancelFlag& cancel,
                          Cluster cluster, platform::Profile profile) {
    std::lock_guard start(starting());
    std::unique_ptr<native_mac_gguf::Server> dead;
    {
        auto guard = coder().lock();
        if (!guard) return base::fail(kStateUnavailable);
        if (auto& held = **guard) {
            if (held->check_alive(cancel)) return Endpoint(held->key(), held->certificate(), held->port());
            dead = std::move(held);  // stopped outside the lock
        }
    }
    dead.reset();
    if (cluster.has_helpers && cluster.lanes_busy) return base::fail(kHelperBusy);
    auto server = TRY(native_mac_gguf::launch("dazire-27d", vault_root, cancel, true, false, profile));
    Endpoint e(server->key(), server->certificate(), server->port());
    auto guard = coder().lock();
    if (!guard) return base::fail(kStateUnavailable);
    **guard = std::move(server);
    return e;
}

}  // namespace native_coder
