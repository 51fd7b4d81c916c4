#pragma once
// Task scopes as a run asks for, shows, receives and uses them: the preview
// and its approval summary, the grant that prepares and executes the three
// index-addressed tool calls of a scoped run, and the one-time receipts
// through which the run driver confirms each prepared step.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "features/policy/routine_read_scope.hpp"
#include "features/policy/task_scope.hpp"

namespace native_task_scope_host {

struct Binding {
    std::string fields[4];
    bool operator==(const Binding& other) const {
        for (int i = 0; i < 4; ++i)
            if (fields[i] != other.fields[i]) return false;
        return true;
    }
};

struct Prepared {
    std::string grant_nonce;
    std::string tool;
    nlohmann::json arguments;
    std::shared_ptr<std::atomic<bool>> consumed = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t task_index = 0;
    std::shared_ptr<std::atomic<bool>> issued = std::make_shared<std::atomic<bool>>(false);

    nlohmann::json summary() const;
};

Result<Prepared> parse(const std::string& tool, const nlohmann::json& arguments, std::size_t names);

struct Receipt {
    std::string nonce;
    file_text::Deadline deadline{};
    std::shared_ptr<std::atomic<bool>> consumed;
};

// The receipt the run driver consumes before a scoped step runs.
class ScopeReceipt {
public:
    explicit ScopeReceipt(Receipt task) : value_(std::move(task)) {}
    explicit ScopeReceipt(native_routine_read_scope::Receipt routine) : value_(std::move(routine)) {}
    Status consume(const std::string& nonce, const file_text::CancelFlag& cancel, file_text::Deadline deadline) &&;

private:
    std::variant<Receipt, native_routine_read_scope::Receipt> value_;
};

namespace supported {

native_task_scope::HostBinding b(const Binding& binding);

class Grant;

class Preview {
public:
    static Result<Preview> create(const std::string& root, std::vector<std::string> names, std::string task,
                                  Binding binding, file_text::Deadline run_deadline);  // the Part's `new`
    nlohmann::json summary(const std::string& recipient) const;
    Result<Grant> approve(const std::string& nonce, const Binding& binding, const file_text::CancelFlag& cancel) &&;
    const std::string& nonce() const { return pending_.nonce; }

private:
    Preview() = default;
    native_task_scope::PendingScope pending_;
    Binding binding_;
};

class Grant {
public:
    Status verify(const Binding& binding, const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    Result<Prepared> prepare(const std::string& tool, const nlohmann::json& arguments, const Binding& binding,
                             const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    Result<nlohmann::json> execute(Prepared step, const Binding& binding, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline, const native_task_scope::RecoveryNote& note);
    // The receipt for a prepared step, issued once.
    std::optional<Receipt> issue(const Prepared& step) const;

    const std::string& nonce() const { return nonce_; }
    const std::vector<std::string>& names() const { return names_; }
    file_text::Deadline deadline() const { return deadline_; }
    // What the grant was approved for (run id, provider binding, model, review).
    const Binding& binding() const { return binding_; }

private:
    friend class Preview;
    Grant(std::string nonce, Binding binding, std::vector<std::string> names, file_text::Deadline deadline,
          native_task_scope::TaskScope scope)
        : nonce_(std::move(nonce)), binding_(std::move(binding)), names_(std::move(names)), deadline_(deadline),
          scope_(std::make_unique<base::Poisonable<native_task_scope::TaskScope>>(std::in_place, std::move(scope))) {}
    std::string nonce_;
    Binding binding_;
    std::vector<std::string> names_;
    file_text::Deadline deadline_;
    std::unique_ptr<base::Poisonable<native_task_scope::TaskScope>> scope_;
};

}  // namespace supported

}  // namespace native_task_scope_host
