#pragma once
// Desktop step accounting of one main run: a ledger that counts the desktop
// steps used per kind and in total and allows one live reservation at a time,
// and the permits through which the main actor spends it. One consent buys a
// bounded number of desktop effects and never more; budgets are charged
// before the effect and never refunded.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable.hpp"
#include "base/result.hpp"

namespace native_global_policy {

// Movable one-way flag: false until the first exchange, never back.
class OnceFlag {
public:
    OnceFlag() = default;
    OnceFlag(OnceFlag&& other) noexcept : value_(other.value_.load()) {}
    OnceFlag& operator=(OnceFlag&& other) noexcept {
        value_.store(other.value_.load());
        return *this;
    }
    bool load() const { return value_.load(); }
    // Sets the flag; true when it was already set.
    bool exchange() { return value_.exchange(true); }

private:
    std::atomic<bool> value_{false};
};

namespace desktop_sequence {

enum class Kind : std::uint8_t { press, scroll, click, text, semantic };

class Ledger;
class Attempt;
class PlanAttempts;

class Ledger : public std::enable_shared_from_this<Ledger> {
public:
    Ledger(std::string run_id, bool sequence, std::uint8_t limit);

    const std::string& owner_run_id() const { return run_id_; }
    bool sequence() const { return sequence_; }
    std::uint8_t limit() const { return limit_; }

    Status verify_owner(std::string_view run_id) const;
    Status verify_configurable() const;
    Status verify(std::string_view run_id, Kind kind) const;
    Result<Attempt> reserve(std::string_view run_id, Kind kind);
    Result<PlanAttempts> reserve_plan(std::string_view run_id, Kind kind, std::uint8_t steps);

    bool closed() const;
    void close();
    std::uint8_t used(Kind kind) const;
    std::uint8_t used_total() const;

private:
    friend class Attempt;
    friend class PlanAttempts;
    enum class AttemptState { reserved, held };
    struct Current {
        std::uint64_t id;
        Kind kind;
        AttemptState state;
    };
    struct State {
        std::optional<Current> current;
        std::uint64_t next_sequence = 0;
        std::array<std::uint8_t, 5> used_by_kind{};
        std::uint8_t used_total = 0;
        bool closed = false;
    };
    void release(std::uint64_t id, Kind kind);

    const std::string run_id_;
    const bool sequence_;
    const std::uint8_t limit_;
    mutable base::Poisonable<State> state_;
};

// A single-step reservation; releasing it frees the ledger's slot if the slot
// still carries it, consumed or not.
class Attempt {
public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    Status consume(std::string_view run_id, Kind kind);
    const Ledger* ledger() const { return ledger_.get(); }
    std::uint64_t id() const { return id_; }

private:
    friend class Ledger;
    Attempt(std::shared_ptr<Ledger> ledger, std::uint64_t id, Kind kind)
        : ledger_(std::move(ledger)), id_(id), kind_(kind) {}
    std::shared_ptr<Ledger> ledger_;
    std::uint64_t id_;
    Kind kind_;
};

// A whole saved plan booked at once; steps not taken are not returned.
class PlanAttempts {
public:
    PlanAttempts(PlanAttempts&& other) noexcept;
    PlanAttempts& operator=(PlanAttempts&&) = delete;
    ~PlanAttempts();
    Status next(std::string_view run_id);
    std::uint8_t remaining() const { return remaining_; }

private:
    friend class Ledger;
    PlanAttempts(std::shared_ptr<Ledger> ledger, std::uint64_t id, std::uint8_t remaining)
        : ledger_(std::move(ledger)), id_(id), remaining_(remaining) {}
    std::shared_ptr<Ledger> ledger_;
    std::uint64_t id_;
    std::uint8_t remaining_;
};

// The main actor's handle on its ledger; releasing it closes the ledger.
class Owner {
public:
    static Result<Owner> create(std::string_view run_id, bool sequence);  // the Part's `new`
    static Result<Owner> with_limit(std::string_view run_id, std::uint8_t limit);
    Owner(Owner&&) noexcept = default;
    Owner& operator=(Owner&& other) noexcept;
    ~Owner();
    void close();
    const std::shared_ptr<Ledger>& ledger() const { return ledger_; }

private:
    explicit Owner(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}
    std::shared_ptr<Ledger> ledger_;
};

}  // namespace desktop_sequence

// ---- permits ---------------------------------------------------------------

template <desktop_sequence::Kind K>
class LedgerPermit {
public:
    LedgerPermit(std::string run_id, std::shared_ptr<desktop_sequence::Ledger> ledger)
        : run_id_(std::move(run_id)), ledger_(std::move(ledger)) {}
    LedgerPermit(LedgerPermit&&) noexcept = default;
    LedgerPermit& operator=(LedgerPermit&&) noexcept = default;

    Status verify_preparation(std::string_view run_id) const;
    Result<desktop_sequence::Attempt> reserve(std::string_view run_id) const;
    Status consume_reserved(std::string_view run_id, desktop_sequence::Attempt& attempt);
    Status consume(std::string_view run_id);

    const std::string& run_id() const { return run_id_; }
    const std::shared_ptr<desktop_sequence::Ledger>& ledger() const { return ledger_; }
    bool used() const { return used_.load(); }
    // Moves the permit onto another ledger (the run became a sequence).
    void rebind(std::shared_ptr<desktop_sequence::Ledger> ledger) { ledger_ = std::move(ledger); }

private:
    std::string run_id_;
    std::shared_ptr<desktop_sequence::Ledger> ledger_;
    OnceFlag used_;
};

using NativeDesktopPermit = LedgerPermit<desktop_sequence::Kind::press>;
using NativeDesktopScrollPermit = LedgerPermit<desktop_sequence::Kind::scroll>;
using NativeDesktopClickPermit = LedgerPermit<desktop_sequence::Kind::click>;
using NativeSemanticPermit = LedgerPermit<desktop_sequence::Kind::semantic>;

enum class TextMode { replace, insertion };

class NativeDesktopTextPermit : public LedgerPermit<desktop_sequence::Kind::text> {
public:
    using LedgerPermit::LedgerPermit;
    bool replace_allowed = false;
    bool insertion_allowed = false;
    Status verify_mode(std::string_view run_id, TextMode mode) const;
    Status verify_insertion_owner(std::string_view run_id) const;
};

class NativeCapturePermit {
public:
    explicit NativeCapturePermit(std::string run_id) : run_id_(std::move(run_id)) {}
    NativeCapturePermit(NativeCapturePermit&&) noexcept = default;
    NativeCapturePermit& operator=(NativeCapturePermit&&) noexcept = default;
    Status consume(std::string_view run_id);
    const std::string& run_id() const { return run_id_; }
    bool used() const { return used_.load(); }

private:
    std::string run_id_;
    OnceFlag used_;
};

inline constexpr std::string_view kCaptureConsent =
    "Desktop consent is for one primary-display capture in this exact new main run only";

extern template class LedgerPermit<desktop_sequence::Kind::press>;
extern template class LedgerPermit<desktop_sequence::Kind::scroll>;
extern template class LedgerPermit<desktop_sequence::Kind::click>;
extern template class LedgerPermit<desktop_sequence::Kind::text>;
extern template class LedgerPermit<desktop_sequence::Kind::semantic>;

}  // namespace native_global_policy
