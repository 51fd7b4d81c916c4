#pragma once
// A routine read scope: after one approval that shows the exact file
// snapshots, their recipient, the number of reads and the time, a run may
// send the whole text of up to four Documents/Downloads files to the model,
// by index only. Every read is rechecked against the approved snapshot.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "features/workspace_files/api/external_read.hpp"

namespace native_routine_read_scope {

struct Binding {
    std::string fields[3];
    bool operator==(const Binding& other) const {
        return fields[0] == other.fields[0] && fields[1] == other.fields[1] && fields[2] == other.fields[2];
    }
};

class Grant;

class Preview {
public:
    static Result<Preview> create(Binding binding, std::vector<native_external_read::RoutineSnapshot> snapshots,
                                  std::uint8_t max_reads, file_text::Deadline run_deadline);  // the Part's `new`
    nlohmann::json summary(const std::string& recipient) const;
    Result<Grant> approve(const std::string& nonce, const Binding& binding, const file_text::CancelFlag& cancel) &&;
    const std::string& nonce() const { return nonce_; }

private:
    friend class Grant;
    Preview() = default;
    Binding binding_;
    std::vector<native_external_read::RoutineSnapshot> snapshots_;
    std::string nonce_;
    file_text::Deadline deadline_{};
    std::uint8_t max_reads_ = 0;
};

// The grant's checks take its own lock, so the worker issuing a receipt and
// the execute router releasing a read never interleave.
class Grant {
public:
    Result<nlohmann::json> resolve_index(const nlohmann::json& arguments) const;
    Status verify(const Binding& binding, const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    Result<nlohmann::json> release(const Binding& binding, const native_external_read::RoutineSnapshot& fresh,
                                   const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    // Takes one read for a receipt; false once none remain.
    bool take_read();
    std::uint8_t reads_remaining() const;
    // The number of approved files.
    std::size_t files() const { return state_->preview.snapshots_.size(); }
    bool revoked() const;
    const std::string& nonce() const { return state_->preview.nonce_; }
    file_text::Deadline deadline() const { return state_->preview.deadline_; }
    // What the grant was approved for (run id, provider binding, review).
    const Binding& binding() const { return state_->preview.binding_; }

    // The grant held under its own lock, for issuing one read's receipt:
    // every test and change of the issue happens while it is held, so reads
    // are issued one at a time and reads left never goes below zero.
    class Locked;
    Locked lock();

private:
    friend class Preview;
    struct State {
        Preview preview;
        std::uint8_t reads_remaining = 0;
        bool revoked = false;
        mutable std::recursive_mutex lock;
    };
    explicit Grant(std::unique_ptr<State> state) : state_(std::move(state)) {}
    Status verify_locked(const Binding& binding, const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    std::unique_ptr<State> state_;
};

class Grant::Locked {
public:
    bool spent() const { return state_->revoked; }
    const Binding& binding() const { return state_->preview.binding_; }
    file_text::Deadline expiry() const { return state_->preview.deadline_; }
    std::uint8_t reads_left() const { return state_->reads_remaining; }
    const std::vector<native_external_read::RoutineSnapshot>& snapshots() const {
        return state_->preview.snapshots_;
    }
    void mark_spent() { state_->revoked = true; }
    // Lowers reads left by one (never below zero).
    void take_read() {
        if (state_->reads_remaining > 0) state_->reads_remaining -= 1;
    }
    // `Grant::verify` under this lock.
    Status verify(const Binding& binding, const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
        return grant_->verify_locked(binding, cancel, deadline);
    }

private:
    friend class Grant;
    Locked(Grant* grant) : grant_(grant), state_(grant->state_.get()), lock_(state_->lock) {}
    Grant* grant_;
    State* state_;
    std::unique_lock<std::recursive_mutex> lock_;
};
inline Grant::Locked Grant::lock() { return Locked(this); }

struct Receipt {
    std::string nonce;
    file_text::Deadline deadline{};
    Status consume(const std::string& nonce, const file_text::CancelFlag& cancel, file_text::Deadline deadline) &&;
};

}  // namespace native_routine_read_scope
