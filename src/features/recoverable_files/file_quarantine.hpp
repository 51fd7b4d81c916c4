#pragma once
// The file quarantine: moves one user file object by a no-replace rename into
// a private archive folder beside it, with a copy of the approved bytes and a
// manifest binding the archive to that exact file, and can move it back.
// Before and after every step it proves the folder chain, the file and the
// archive are still the objects it pinned. Nothing is deleted, overwritten,
// retried or rolled back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/recoverable_files/api/object_checks.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_file_quarantine {

inline constexpr std::size_t kMaxBytes = 1'048'576;
inline constexpr const char* kArchivePrefix = ".tavlinor-quarantine-";
inline constexpr const char* kCancelled = "File operation cancelled/expired";

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline);
std::string hash(std::string_view bytes);
// Type-strict equality of two parsed JSON values: an integer never equals a
// number written with a fraction or exponent.
bool manifest_equal(const nlohmann::json& a, const nlohmann::json& b);

namespace platform {

using ::platform::fs::Fd;
using ::platform::fs::ObjectIdentity;
using recoverable_files::object_checks::Parent;

Result<Fd> open(int dir, std::string_view name, int flags, mode_t mode = 0);
Status attrs_common(int fd);
Status attrs(int fd);
Result<std::string> metadata_hash(int fd);
Status owned_dir(int fd);
Result<std::uint32_t> source_ok(int fd, std::uint64_t root_device);
Result<std::string> bytes(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline);
Result<Parent> parent_prepare(const std::string& root, const std::vector<std::string>& components);
Status parent_verify(const Parent& parent);
Status absent(int dir, std::string_view name);
Status rename_new(int from_dir, std::string_view from, int to_dir, std::string_view to);

class Scope {
public:
    static Result<std::pair<Scope, std::string>> prepare(const std::string& root, const std::string& relative,
                                                         const std::string& archive_id, bool restore,
                                                         const file_text::CancelFlag& cancel,
                                                         file_text::Deadline deadline);
    Status verify(std::string_view content, bool restore, const file_text::CancelFlag& cancel,
                  file_text::Deadline deadline) const;
    Status verify_archive(std::string_view content, const file_text::CancelFlag& cancel,
                          file_text::Deadline deadline) const;
    Status execute(std::string_view content, bool restore, const file_text::CancelFlag& cancel,
                   file_text::Deadline deadline);
    nlohmann::json identity_summary() const;
    const nlohmann::json& manifest() const { return manifest_; }

    Scope(Scope&&) = default;
    Scope& operator=(Scope&&) = default;

private:
    Scope() = default;
    Status create_archive(std::string_view content, const file_text::CancelFlag& cancel,
                          file_text::Deadline deadline);
    std::optional<ObjectIdentity> archive_identity_;
    Parent parent_;
    std::string leaf_, archive_name_, metadata_hash_;
    nlohmann::json manifest_;
    ObjectIdentity file_identity_;
    Fd file_, archive_;
    std::uint32_t mode_ = 0, gid_ = 0;
};

}  // namespace platform

class Prepared {
public:
    static Result<Prepared> prepare(const std::string& host_root, const std::string& folder,
                                    const std::string& relative, const std::optional<std::string>& archive_id,
                                    const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    nlohmann::json summary() const;
    std::string artifact() const;
    // Consumes the record: its descriptors close when it returns.
    Result<nlohmann::json> execute(const file_text::CancelFlag& cancel, file_text::Deadline deadline) &&;

    Prepared(Prepared&&) = default;
    Prepared& operator=(Prepared&&) = default;

private:
    Prepared() = default;
    std::optional<platform::Scope> scope_;
    std::string host_root_, relative_, folder_, archive_id_, content_;
    file_text::Deadline expiry_{};
    bool restore_ = false;
};

}  // namespace native_file_quarantine
