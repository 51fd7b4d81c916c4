#pragma once
// An edited copy of a small workspace text file: an approved snapshot of the
// source, exactly one occurrence of an old text replaced, and the result
// created as a NEW file at another path in the same host folder. The source
// is never written, moved or deleted; an existing destination is never
// replaced. It lives beside the exact edit plan because it composes the plan
// with the workspace read and create tools.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/workspace_files/api/external_create.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_external_edit_copy {

inline constexpr std::size_t kMaxText = 16'384;

struct Arguments {
    std::string folder, source_path, destination_path, expected_sha256, old_text, new_text;
};

Result<Arguments> arguments(const nlohmann::json& args);

class PreparedEditCopy {
public:
    static Result<PreparedEditCopy> prepare(const std::string& host_path, std::string_view turn,
                                            const nlohmann::json& args, const file_text::CancelFlag& cancel,
                                            file_text::Deadline deadline);
    nlohmann::json approval_summary() const { return summary_; }
    // Consumes the record whatever the outcome.
    Result<nlohmann::json> execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline) &&;

    PreparedEditCopy(PreparedEditCopy&&) = default;
    PreparedEditCopy& operator=(PreparedEditCopy&&) = default;

private:
    PreparedEditCopy(native_external_create::PreparedCreate create) : create_(std::move(create)) {}
    native_external_create::PreparedCreate create_;
    std::string turn_, folder_, source_path_, destination_path_, source_sha256_;
    nlohmann::json summary_;
};

}  // namespace native_external_edit_copy
