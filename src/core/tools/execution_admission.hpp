#pragma once
// The execution admission gate: at most one execution owns the application at
// a time (an agent run, a settings change, a direct desktop command). There is
// no queue: a second request is refused at once with a text that names the
// owner. Named lanes are gates of their own, for runs that cannot disturb the
// main one (a chat on its own local-model slot, a compute-cluster lane).
//
//   auto lease = TRY(shared_execution_admission::acquire(Owner::NativeRun, cancel_flag));
//   ... TRY(lease.verify_native_run()) before each effect ...
//   // dropping the lease releases the gate
//
// A legacy owner that drops its lease leaves the gate abandoned until restart,
// because nothing proves that its external work stopped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable.hpp"
#include "base/result.hpp"

namespace shared_execution_admission {

inline constexpr std::string_view kUnavailable = "Shared execution admission unavailable";
inline constexpr std::string_view kShutdownBlocks = "Application shutdown blocks new execution";
inline constexpr std::string_view kAbandoned =
    "Prior execution ended without confirmed cleanup. New execution is blocked until the application is "
    "restarted; inspect effects first. Restart does not undo or prove termination of external work.";
inline constexpr std::string_view kLaneUnavailable = "Lane admission unavailable";
inline constexpr std::string_view kLeaseUnavailable = "Shared lease unavailable";
inline constexpr std::string_view kLeaseLost = "Current native-run lease lost";
inline constexpr std::string_view kCleanupUnavailable = "Shared execution cleanup unavailable";
inline constexpr std::string_view kStatusUnavailable = "Shared admission status unavailable";

enum class Owner : std::uint8_t { NativeRun, NativeSettings, LegacyChat, LegacyManualCron };

std::string_view owner_name(Owner owner);         // "NativeRun", ...
std::string_view owner_status_name(Owner owner);  // "native_run", ...
bool is_legacy(Owner owner);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Identity of one admission; two leases match when they hold the same object.
struct Token {};

struct Active {
    CancelFlag cancel;
    std::shared_ptr<Token> token;
    Owner owner;
    bool abandoned = false;
};

class Lease;

class Gate : public std::enable_shared_from_this<Gate> {
public:
    Result<Lease> acquire(Owner owner, CancelFlag cancel);

    // The gate's quit hook: idle answers true; a held gate raises its owner's
    // cancel flag (when it has one) and answers false. The lease stays.
    Result<bool> request_quit_cancel();

    struct Snapshot {
        std::string owner;  // "idle" or the owner's status name
        bool uncertain;
    };
    Result<Snapshot> snapshot();

    void poison_for_test();

private:
    friend class Lease;
    base::Poisonable<std::optional<Active>> state_;
};

class Lease {
public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // Passes only while this lease still owns its gate as a native run.
    Status verify_native_run() const;
    // The execution's cleanup is unconfirmed (an effect that may have half
    // happened): from now on the lease is lost for every later effect, and
    // the gate stays blocked after the lease is released, until restart.
    void mark_lost();

private:
    friend class Gate;
    Lease(std::shared_ptr<Gate> gate, std::shared_ptr<Token> token, bool legacy)
        : gate_(std::move(gate)), token_(std::move(token)), legacy_(legacy) {}
    void release();

    std::shared_ptr<Gate> gate_;
    std::shared_ptr<Token> token_;
    bool legacy_ = false;
};

// The one application gate, created idle on first use.
std::shared_ptr<Gate> global();

Result<Lease> acquire(Owner owner, CancelFlag cancel = nullptr);
// Admission to a named lane (e.g. "local-chat-slot-1") as NativeRun.
Result<Lease> acquire_lane(std::string_view name);

Result<bool> request_quit_cancel();
Result<Gate::Snapshot> snapshot();

}  // namespace shared_execution_admission
