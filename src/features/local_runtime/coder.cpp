#include "features/local_runtime/api/coder.hpp"

#include <mutex>

#include "base/clock.hpp"
#include "base/poisonable.hpp"
#include "base/runtime.hpp"

namespace native_coder {

namespace {

std::mutex& starting() {
    static std::mutex m;
    return m;
}

struct Slot {
    std::unique_ptr<native_mac_gguf::Server> server;
    base::MonoTime last_use{};
};

base::Poisonable<Slot>& coder() {
    static base::Poisonable<Slot> cell;
    return cell;
}

std::atomic<bool> g_watching{false};

constexpr auto kWatchPeriod = std::chrono::seconds(30);
constexpr auto kIdleLimit = std::chrono::seconds(300);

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
        auto guard = TRY(coder().lock_or(kStateUnavailable));
        Slot& slot = *guard;
        if (slot.server) {
            if (slot.server->check_alive(cancel)) {
                slot.last_use = base::mono_now();
                return Endpoint(slot.server->key(), slot.server->certificate(), slot.server->port());
            }
            dead = std::move(slot.server);  // stopped outside the lock
        }
    }
    dead.reset();
    if (cluster.has_helpers && cluster.lanes_busy) return base::fail(kHelperBusy);
    auto server = TRY(native_mac_gguf::launch("dazire-27d", vault_root, cancel, true, false, profile));
    Endpoint e(server->key(), server->certificate(), server->port());
    {
        auto guard = TRY(coder().lock_or(kStateUnavailable));
        guard->server = std::move(server);
        guard->last_use = base::mono_now();
    }
    watch_idle();
    return e;
}

void watch_idle() {
    if (g_watching.exchange(true)) return;
    auto started = base::spawn_app_thread({.name = "coder-idle"}, [] {
        while (true) {
            if (!base::app_wait(kWatchPeriod)) {
                g_watching.store(false);
                return;
            }
            auto guard = coder().lock_ignoring_poison();
            Slot& slot = *guard;
            if (in_use().load() > 0 && slot.server) slot.last_use = base::mono_now();
            if (!slot.server) {
                g_watching.store(false);
                return;
            }
            if (base::mono_now() - slot.last_use > kIdleLimit) {
                slot.server.reset();  // stops the process before the slot reads empty
                g_watching.store(false);
                return;
            }
        }
    });
    if (!started) g_watching.store(false);  // the next hand-out tries again
}

void stop() {
    std::unique_ptr<native_mac_gguf::Server> old;
    auto guard = coder().lock_ignoring_poison();
    old = std::move(guard->server);
}

bool running() {
    auto guard = coder().lock_ignoring_poison();
    return guard->server != nullptr;
}

}  // namespace native_coder
