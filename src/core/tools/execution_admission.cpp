#include "core/tools/execution_admission.hpp"

#include <map>
#include <stdexcept>

#include "core/quit/shutdown.hpp"

namespace shared_execution_admission {

std::string_view owner_name(Owner owner) {
    switch (owner) {
        case Owner::NativeRun: return "NativeRun";
        case Owner::NativeSettings: return "NativeSettings";
        case Owner::LegacyChat: return "LegacyChat";
        case Owner::LegacyManualCron: return "LegacyManualCron";
    }
    return "NativeRun";
}

std::string_view owner_status_name(Owner owner) {
    switch (owner) {
        case Owner::NativeRun: return "native_run";
        case Owner::NativeSettings: return "native_settings_or_direct";
        case Owner::LegacyChat: return "legacy_chat";
        case Owner::LegacyManualCron: return "legacy_manual_cron";
    }
    return "native_run";
}

bool is_legacy(Owner owner) { return owner == Owner::LegacyChat || owner == Owner::LegacyManualCron; }

Result<Lease> Gate::acquire(Owner owner, CancelFlag cancel) {
    auto guard = TRY(state_.lock_or(kUnavailable));
    if (native_shutdown::admission_blocked()) return base::fail(std::string(kShutdownBlocks));
    auto& active = *guard;
    if (!active) {
        auto token = std::make_shared<Token>();
        if (cancel) cancel->store(false);
        active = Active{std::move(cancel), token, owner, false};
        return Lease(shared_from_this(), std::move(token), is_legacy(owner));
    }
    if (active->abandoned) return base::fail(std::string(kAbandoned));
    return base::fail("Another execution owns the application (" + std::string(owner_name(active->owner)) +
                      "); wait for completion or inspect an abandoned execution");
}

Result<bool> Gate::request_quit_cancel() {
    auto guard = TRY(state_.lock_or(kCleanupUnavailable));
    auto& active = *guard;
    if (!active) return true;
    if (active->cancel) active->cancel->exchange(true);
    return false;
}

Result<Gate::Snapshot> Gate::snapshot() {
    auto guard = TRY(state_.lock_or(kStatusUnavailable));
    auto& active = *guard;
    if (!active) return Snapshot{"idle", false};
    return Snapshot{std::string(owner_status_name(active->owner)), active->abandoned};
}

void Gate::poison_for_test() {
    try {
        auto guard = state_.lock_ignoring_poison();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
        token_ = std::move(other.token_);
        legacy_ = other.legacy_;
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (!gate_) return;
    auto gate = std::move(gate_);
    auto token = std::move(token_);
    auto guard = gate->state_.lock();
    if (!guard) return;
    auto& active = **guard;
    // A stale lease (the gate was released and taken again) changes nothing.
    if (!active || active->token != token) return;
    if (!legacy_ && !active->abandoned) {
        active.reset();
        return;
    }
    active->abandoned = true;
    if (active->cancel) active->cancel->exchange(true);
}

Status Lease::verify_native_run() const {
    if (!gate_) return base::fail(std::string(kLeaseLost));
    auto guard = TRY(gate_->state_.lock_or(kLeaseUnavailable));
    auto& active = *guard;
    if (active && !active->abandoned && active->owner == Owner::NativeRun && !legacy_ &&
        active->token == token_)
        return base::ok();
    return base::fail(std::string(kLeaseLost));
}

void Lease::mark_lost() {
    if (!gate_) return;
    auto guard = gate_->state_.lock_ignoring_poison();
    auto& active = *guard;
    if (active && active->token == token_) active->abandoned = true;
}

std::shared_ptr<Gate> global() {
    static const std::shared_ptr<Gate> G = std::make_shared<Gate>();
    return G;
}

Result<Lease> acquire(Owner owner, CancelFlag cancel) { return global()->acquire(owner, std::move(cancel)); }

namespace {
base::Poisonable<std::map<std::string, std::shared_ptr<Gate>, std::less<>>>& lanes() {
    static base::Poisonable<std::map<std::string, std::shared_ptr<Gate>, std::less<>>> LANES;
    return LANES;
}
}  // namespace

Result<Lease> acquire_lane(std::string_view name) {
    std::shared_ptr<Gate> gate;
    {
        auto guard = TRY(lanes().lock_or(kLaneUnavailable));
        auto& map = *guard;
        auto it = map.find(name);
        if (it == map.end()) it = map.emplace(std::string(name), std::make_shared<Gate>()).first;
        gate = it->second;
    }
    return gate->acquire(Owner::NativeRun, nullptr);
}

Result<bool> request_quit_cancel() { return global()->request_quit_cancel(); }
Result<Gate::Snapshot> snapshot() { return global()->snapshot(); }

}  // namespace shared_execution_admission
