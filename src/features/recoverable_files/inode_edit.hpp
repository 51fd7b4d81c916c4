#pragma once
// The prepared same-inode edit: the pinned file, its whole old and new
// content and the backup folder name, the approval summary, and the one
// execution that writes the new bytes into the same opened file object after
// a verified backup. Subsystem 9's routers call these three steps.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/recoverable_files/inode_edit_unix.hpp"

namespace native_inode_edit {

class Prepared {
public:
    static Result<Prepared> prepare(const std::string& host, const std::string& relative, std::string_view turn,
                                    const std::string& expected_sha256, const std::string& old_text,
                                    const std::string& new_text, const file_text::CancelFlag& cancel,
                                    file_text::Deadline deadline);
    nlohmann::json summary() const;
    Result<nlohmann::json> execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline) &&;
    const std::string& backup() const { return backup_; }

    Prepared(Prepared&&) = default;
    Prepared& operator=(Prepared&&) = default;

private:
    Prepared(platform::Scope scope) : scope_(std::move(scope)) {}
    platform::Scope scope_;
    std::string turn_, target_, backup_, original_, replacement_;
};

}  // namespace native_inode_edit
