#include "features/policy/desktop_sequence.hpp"

#include <algorithm>
#include <limits>

namespace native_global_policy {

namespace {
std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }
constexpr std::string_view kUnavailable = "Desktop accounting unavailable";
constexpr std::string_view kLimitRange = "Desktop action limit must be1..8";
}  // namespace

namespace desktop_sequence {

Ledger::Ledger(std::string run_id, bool sequence, std::uint8_t limit)
    : run_id_(std::move(run_id)), sequence_(sequence), limit_(limit) {}

Status Ledger::verify_owner(std::string_view run_id) const {
    auto state = TRY(state_.lock_or(kUnavailable));
    if (run_id != run_id_) return fail("Exact Main run required");
    if (state->closed) return fail("Desktop run ended");
    return base::ok();
}

Status Ledger::verify_configurable() const {
    auto state = TRY(state_.lock_or(kUnavailable));
    const State& s = state.get();
    if (sequence_ || s.closed || s.next_sequence != 0 || s.used_total != 0 || s.current ||
        std::any_of(s.used_by_kind.begin(), s.used_by_kind.end(), [](std::uint8_t n) { return n != 0; }))
        return fail("Desktop sequence consent cannot reset an existing run or attempt");
    return base::ok();
}

Status Ledger::verify(std::string_view run_id, Kind kind) const {
    auto state = TRY(state_.lock_or(kUnavailable));
    if (run_id != run_id_) return fail("Exact Main run required");
    const State& s = state.get();
    if (s.closed || s.used_by_kind[static_cast<std::size_t>(kind)] >= limit_ || (sequence_ && s.used_total >= limit_))
        return fail("Desktop scope closed or exhausted");
    return base::ok();
}

Result<Attempt> Ledger::reserve(std::string_view run_id, Kind kind) {
    if (run_id != run_id_) return fail("Exact original Main required");
    auto state = TRY(state_.lock_or(kUnavailable));
    State& s = state.get();
    if (s.closed || s.current) return fail("Run ended or desktop preparation already pending");
    if (s.used_by_kind[static_cast<std::size_t>(kind)] >= limit_ || (sequence_ && s.used_total >= limit_))
        return fail("Explicit desktop action limit reached");
    if (s.next_sequence == std::numeric_limits<std::uint64_t>::max()) return fail("Reservation sequence exhausted");
    s.next_sequence += 1;
    s.current = Current{s.next_sequence, kind, AttemptState::reserved};
    return Attempt(shared_from_this(), s.next_sequence, kind);
}

Result<PlanAttempts> Ledger::reserve_plan(std::string_view run_id, Kind kind, std::uint8_t steps) {
    if (run_id != run_id_ || !sequence_ || kind != Kind::semantic || steps < 1 || steps > limit_)
        return fail("Exact sequence Main and whole bounded semantic plan required");
    auto state = TRY(state_.lock_or(kUnavailable));
    State& s = state.get();
    auto& semantic = s.used_by_kind[static_cast<std::size_t>(Kind::semantic)];
    if (s.closed || s.current || s.used_total + steps > limit_ || semantic + steps > limit_)
        return fail("Insufficient shared desktop budget for entire saved plan; no effects started");
    if (s.next_sequence == std::numeric_limits<std::uint64_t>::max()) return fail("Reservation sequence exhausted");
    s.next_sequence += 1;
    s.used_total = static_cast<std::uint8_t>(s.used_total + steps);
    semantic = static_cast<std::uint8_t>(semantic + steps);
    s.current = Current{s.next_sequence, Kind::semantic, AttemptState::held};
    return PlanAttempts(shared_from_this(), s.next_sequence, steps);
}

bool Ledger::closed() const { return state_.lock_ignoring_poison()->closed; }

void Ledger::close() {
    auto state = state_.lock_ignoring_poison();
    state->closed = true;
    state->current.reset();
}

std::uint8_t Ledger::used(Kind kind) const {
    return state_.lock_ignoring_poison()->used_by_kind[static_cast<std::size_t>(kind)];
}
std::uint8_t Ledger::used_total() const { return state_.lock_ignoring_poison()->used_total; }

void Ledger::release(std::uint64_t id, Kind kind) {
    auto state = state_.lock();
    if (!state) return;
    State& s = state->get();
    if (s.current && s.current->id == id && s.current->kind == kind) s.current.reset();
}

Attempt::Attempt(Attempt&& other) noexcept
    : ledger_(std::move(other.ledger_)), id_(other.id_), kind_(other.kind_) {}

Attempt::~Attempt() {
    if (ledger_) ledger_->release(id_, kind_);
}

Status Attempt::consume(std::string_view run_id, Kind kind) {
    if (!ledger_ || run_id != ledger_->run_id_ || kind != kind_) return fail("Attempt run/type mismatch");
    auto state = TRY(ledger_->state_.lock_or(kUnavailable));
    Ledger::State& s = state.get();
    if (s.closed || !s.current || s.current->id != id_ || s.current->kind != kind_ ||
        s.current->state != Ledger::AttemptState::reserved)
        return fail("Stale, closed or consumed desktop attempt");
    auto& count = s.used_by_kind[static_cast<std::size_t>(kind_)];
    if ((ledger_->sequence_ && s.used_total >= ledger_->limit_) || count >= ledger_->limit_)
        return fail("Desktop action limit reached");
    count += 1;
    s.used_total += 1;
    s.current->state = Ledger::AttemptState::held;
    return base::ok();
}

PlanAttempts::PlanAttempts(PlanAttempts&& other) noexcept
    : ledger_(std::move(other.ledger_)), id_(other.id_), remaining_(other.remaining_) {}

PlanAttempts::~PlanAttempts() {
    if (ledger_) ledger_->release(id_, Kind::semantic);
}

Status PlanAttempts::next(std::string_view run_id) {
    constexpr std::string_view stale = "Saved plan reservation is stale, closed or exhausted";
    if (!ledger_) return fail(stale);
    auto state = TRY(ledger_->state_.lock_or(kUnavailable));
    const Ledger::State& s = state.get();
    if (run_id != ledger_->run_id_ || s.closed || !s.current || s.current->id != id_ ||
        s.current->kind != Kind::semantic || s.current->state != Ledger::AttemptState::held || remaining_ == 0)
        return fail(stale);
    remaining_ -= 1;
    return base::ok();
}

Result<Owner> Owner::create(std::string_view run_id, bool sequence) {
    if (run_id.empty() || run_id.size() > 128) return fail("Invalid run owner");
    return Owner(std::make_shared<Ledger>(std::string(run_id), sequence, sequence ? 3 : 1));
}

Result<Owner> Owner::with_limit(std::string_view run_id, std::uint8_t limit) {
    if (limit < 1 || limit > 8) return fail(kLimitRange);
    if (run_id.empty() || run_id.size() > 128) return fail("Invalid run owner");
    return Owner(std::make_shared<Ledger>(std::string(run_id), true, limit));
}

Owner& Owner::operator=(Owner&& other) noexcept {
    if (this != &other) {
        close();
        ledger_ = std::move(other.ledger_);
    }
    return *this;
}

Owner::~Owner() { close(); }

void Owner::close() {
    if (ledger_) ledger_->close();
}

}  // namespace desktop_sequence

// ---- permits ---------------------------------------------------------------

template <desktop_sequence::Kind K>
Status LedgerPermit<K>::verify_preparation(std::string_view run_id) const {
    TRY(ledger_->verify(run_id, K));
    if (run_id != run_id_ || (!ledger_->sequence() && used_.load()))
        return fail("Desktop permit is stale or already used");
    return base::ok();
}

template <desktop_sequence::Kind K>
Result<desktop_sequence::Attempt> LedgerPermit<K>::reserve(std::string_view run_id) const {
    TRY(verify_preparation(run_id));
    return ledger_->reserve(run_id, K);
}

template <desktop_sequence::Kind K>
Status LedgerPermit<K>::consume_reserved(std::string_view run_id, desktop_sequence::Attempt& attempt) {
    if (attempt.ledger() != ledger_.get()) return fail("Different actor reservation rejected");
    TRY(verify_preparation(run_id));
    TRY(attempt.consume(run_id, K));
    if (!ledger_->sequence()) used_.exchange();
    return base::ok();
}

template <desktop_sequence::Kind K>
Status LedgerPermit<K>::consume(std::string_view run_id) {
    if (ledger_->sequence()) return fail("Sequence requires its exact private reservation");
    TRY(verify_preparation(run_id));
    desktop_sequence::Attempt attempt = TRY(reserve(run_id));
    return consume_reserved(run_id, attempt);  // the attempt is released on return
}

template class LedgerPermit<desktop_sequence::Kind::press>;
template class LedgerPermit<desktop_sequence::Kind::scroll>;
template class LedgerPermit<desktop_sequence::Kind::click>;
template class LedgerPermit<desktop_sequence::Kind::text>;
template class LedgerPermit<desktop_sequence::Kind::semantic>;

Status NativeDesktopTextPermit::verify_mode(std::string_view run_id, TextMode mode) const {
    TRY(verify_preparation(run_id));
    if (!(mode == TextMode::replace ? replace_allowed : insertion_allowed))
        return fail("This text mode has no separate consent in the current main run");
    return base::ok();
}

Status NativeDesktopTextPermit::verify_insertion_owner(std::string_view run_id) const {
    TRY(ledger()->verify_owner(run_id));
    if (run_id != this->run_id() || !insertion_allowed)
        return fail("Saved input requires explicit insertion consent for this exact Main");
    return base::ok();
}

Status NativeCapturePermit::consume(std::string_view run_id) {
    if (run_id != run_id_ || used_.load()) return fail(kCaptureConsent);
    if (used_.exchange()) return fail("Capture was already attempted; no retry");
    return base::ok();
}

}  // namespace native_global_policy
