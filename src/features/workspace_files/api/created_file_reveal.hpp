#pragma once
// The catalogue of files a run created, from which the user may later pick
// one to show in the file manager. A run that qualifies gets one when its
// pass starts, bound to the run id and the run's provider binding.

#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "core/tools/tool_family.hpp"
#include "features/workspace_files/api/external_create.hpp"

namespace native_created_file_reveal {

inline constexpr std::string_view kBindingRequired = "Host reveal binding required";
inline constexpr std::size_t kMaxReceipts = 8;

class Catalog {
public:
    // Empty and not closed; "Host reveal binding required" when either text is empty.
    static Result<Catalog> create(std::string_view run_id, std::string_view binding);  // the Part's `new`

    // Takes the receipt over in every case: appended on success, dropped (its
    // descriptors closed) on failure.
    Status enroll(native_external_create::CreatedReceipt receipt, const file_text::CancelFlag& cancel,
                  file_text::Deadline deadline);

    const std::string& run_id() const { return run_id_; }
    const std::string& binding() const { return binding_; }
    bool closed() const { return closed_; }
    const std::vector<native_external_create::CreatedReceipt>& receipts() const { return receipts_; }

    Catalog(Catalog&&) = default;
    Catalog& operator=(Catalog&&) = default;

private:
    Catalog() = default;
    std::string run_id_;
    std::string binding_;
    std::vector<native_external_create::CreatedReceipt> receipts_;
    bool closed_ = false;
};

// The catalog behind the run's lock, as the execute road carries it.
class CatalogCell final : public native_agent::CreatedResults {
public:
    explicit CatalogCell(Catalog value) : catalog(std::in_place, std::move(value)) {}
    base::Poisonable<Catalog> catalog;
};

}  // namespace native_created_file_reveal
