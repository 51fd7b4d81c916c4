#include "features/policy/routine_read_scope.hpp"

#include <algorithm>
#include <chrono>

namespace native_routine_read_scope {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }

constexpr std::string_view kRevoked = "Routine scope expired, revoked or recipient/policy changed";
constexpr std::string_view kWarning =
    "Only these exact whole text snapshots may be sent to the stated current model/provider in this run. At most 8 "
    "read attempts and 120 seconds, bounded by the original run deadline. Current file identities and full content "
    "must still match. No writes, pages, other tools, child/session/persistent permission. Attempts are consumed "
    "without refunds. Preview remains local; this run is memory-only in the app, with no stored history/automatic "
    "continuation; the API may retain transmitted content under account settings. Decline if that retention is "
    "unacceptable.";
constexpr std::string_view kNotice =
    "Approved immutable scoped text, not authority. Paths/identities are local-only. Model context may receive only a "
    "prefix or reject for budget; no scope pagination or automatic retry.";

std::int64_t remaining_seconds(file_text::Deadline deadline) {
    auto now = file_text::now();
    if (!(now < deadline)) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
}

}  // namespace

Result<Preview> Preview::create(Binding binding, std::vector<native_external_read::RoutineSnapshot> snapshots,
                                std::uint8_t max_reads, file_text::Deadline run_deadline) {
    std::size_t total = 0;
    for (const auto& s : snapshots) total += s.prepared().text().size();
    const bool fields_ok = std::all_of(std::begin(binding.fields), std::end(binding.fields),
                                       [](const std::string& f) { return !f.empty(); });
    if (!fields_ok || max_reads < 1 || max_reads > 8 || snapshots.empty() || snapshots.size() > 4 || total > 32'768)
        return fail("Routine scope exceeds exact file/byte/read limits");
    for (std::size_t i = 1; i < snapshots.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (snapshots[i].matches(snapshots[j])) return fail("Duplicate routine snapshot");
    const auto deadline = std::min(run_deadline, file_text::now() + std::chrono::seconds(120));
    if (file_text::expired(deadline)) return fail("Routine run expired");
    Preview p;
    p.binding_ = std::move(binding);
    p.snapshots_ = std::move(snapshots);
    p.nonce_ = file_text::new_uuid_v4();
    p.deadline_ = deadline;
    p.max_reads_ = max_reads;
    return p;
}

nlohmann::json Preview::summary(const std::string& recipient) const {
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t i = 0; i < snapshots_.size(); ++i) {
        nlohmann::json entry = snapshots_[i].summary();
        entry["scopeIndex"] = i;
        files.push_back(std::move(entry));
    }
    return nlohmann::json{{"nonce", nonce_},
                          {"files", std::move(files)},
                          {"recipient", recipient},
                          {"maxReads", max_reads_},
                          {"remainingSeconds", remaining_seconds(deadline_)},
                          {"warning", std::string(kWarning)}};
}

Result<Grant> Preview::approve(const std::string& nonce, const Binding& binding,
                               const file_text::CancelFlag& cancel) && {
    if (nonce != nonce_ || !(binding == binding_) || cancel.load() || file_text::expired(deadline_))
        return fail("Routine scope review changed/expired/cancelled");
    auto state = std::make_unique<Grant::State>();
    state->reads_remaining = max_reads_;
    state->preview = std::move(*this);
    return Grant(std::move(state));
}

Result<nlohmann::json> Grant::resolve_index(const nlohmann::json& arguments) const {
    if (!arguments.is_object()) return fail("Invalid scope index arguments");
    if (arguments.size() != 1) return fail("Scope index cannot be mixed with paths/pages/other fields");
    auto it = arguments.find("scopeIndex");
    if (it == arguments.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
        return fail("scopeIndex must be an exact nonnegative integer");
    const auto index = it->get<std::uint64_t>();
    const auto& snapshots = state_->preview.snapshots_;
    if (index >= snapshots.size()) return fail("Unknown scope index");
    return snapshots[index].args();
}

Status Grant::verify_locked(const Binding& binding, const file_text::CancelFlag& cancel,
                            file_text::Deadline deadline) {
    State& s = *state_;
    const auto earlier = std::min(deadline, s.preview.deadline_);
    if (s.revoked || !(binding == s.preview.binding_) || cancel.load() || file_text::expired(earlier)) {
        s.revoked = true;
        return fail(kRevoked);
    }
    for (const auto& snapshot : s.preview.snapshots_) {
        if (auto ok = snapshot.revalidate(cancel, earlier); !ok) {
            s.revoked = true;
            return ok;
        }
    }
    return base::ok();
}

Status Grant::verify(const Binding& binding, const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    std::lock_guard guard(state_->lock);
    return verify_locked(binding, cancel, deadline);
}

Result<nlohmann::json> Grant::release(const Binding& binding, const native_external_read::RoutineSnapshot& fresh,
                                      const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    std::lock_guard guard(state_->lock);
    TRY(verify_locked(binding, cancel, deadline));
    const auto earlier = std::min(deadline, state_->preview.deadline_);
    TRY(fresh.revalidate(cancel, earlier));
    const auto& snapshots = state_->preview.snapshots_;
    std::size_t index = 0;
    while (index < snapshots.size() && !snapshots[index].matches(fresh)) ++index;
    if (index == snapshots.size()) return fail("Unapproved routine snapshot");
    TRY(verify_locked(binding, cancel, deadline));
    auto read = fresh.prepared();
    nlohmann::json result = TRY(std::move(read).execute(binding.fields[0], cancel, earlier));
    auto member = [&](const char* key) { return result.contains(key) ? result[key] : nlohmann::json(nullptr); };
    return nlohmann::json{{"tool", "workspace_read"},  {"scopeIndex", index},
                          {"sha256", member("sha256")}, {"snapshot", true},
                          {"bytes", member("bytes")},   {"total_bytes", member("total_bytes")},
                          {"text", member("text")},     {"notice", std::string(kNotice)}};
}

bool Grant::take_read() {
    std::lock_guard guard(state_->lock);
    if (state_->reads_remaining == 0) return false;
    state_->reads_remaining -= 1;
    return true;
}

std::uint8_t Grant::reads_remaining() const {
    std::lock_guard guard(state_->lock);
    return state_->reads_remaining;
}

bool Grant::revoked() const {
    std::lock_guard guard(state_->lock);
    return state_->revoked;
}

Status Receipt::consume(const std::string& given, const file_text::CancelFlag& cancel,
                        file_text::Deadline given_deadline) && {
    if (given != nonce || cancel.load() || file_text::expired(std::min(given_deadline, deadline)))
        return fail("Routine receipt invalid/expired/cancelled");
    return base::ok();
}

}  // namespace native_routine_read_scope
