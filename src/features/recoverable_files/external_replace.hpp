#pragma once
// The prepared preserved replace: arguments, the pinned target with its
// complete new content and operation folder name, the approval summary, and
// the one execution. Subsystem 9's routers call these three steps.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/recoverable_files/external_replace_unix.hpp"

namespace native_external_replace {

struct ReplaceArgs {
    std::string folder, path, expected_sha256, old_text, new_text;
};

Result<ReplaceArgs> arguments(const nlohmann::json& args);

class PreparedReplace {
public:
    static Result<PreparedReplace> prepare(const std::string& host, std::string_view turn, const nlohmann::json& args,
                                           const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    nlohmann::json approval_summary() const;
    Result<nlohmann::json> execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline) &&;
    const std::string& operation_folder() const { return operation_; }

    PreparedReplace(PreparedReplace&&) = default;
    PreparedReplace& operator=(PreparedReplace&&) = default;

private:
    PreparedReplace(platform::Scope scope) : scope_(std::move(scope)) {}
    platform::Scope scope_;
    std::string turn_, folder_, path_, original_, replacement_, operation_, host_;
};

}  // namespace native_external_replace
