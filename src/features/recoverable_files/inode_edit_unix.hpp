#pragma once
// The pinned file of one same-inode edit and the checks that prove it is
// still the object the user approved: folder chain, identity, permission
// bits, group, attributes and content; plus the private backup folder with
// the content snapshot, recovery plan and journal written before the first
// byte changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/recoverable_files/inode_edit_steps.hpp"
#include "features/recoverable_files/api/object_checks.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_inode_edit {

inline constexpr const char* kBackupPrefix = ".tavlinor-content-edit-";
inline constexpr const char* kCancelled = "Content edit cancelled or expired";

std::string hash(std::string_view bytes);

namespace platform {

using ::platform::fs::Fd;
using ::platform::fs::ObjectIdentity;
using recoverable_files::object_checks::Parent;

Result<std::string> cs(std::string_view name);
Result<Fd> open(int dir, std::string_view name, int flags, mode_t mode = 0);
Result<ObjectIdentity> identity(int fd);
Result<ObjectIdentity> named_identity(int dir, std::string_view name);
Result<recoverable_files::object_checks::AttrList> xattrs(int fd);
Result<std::string> metadata_hash(int fd);
Status attrs_common(int fd);
Status attrs(int fd);
Status owned_dir(int fd);
Result<std::uint32_t> source_ok(int fd, std::uint64_t root_device);
Result<std::string> bytes(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline);
Result<Parent> parent_prepare(const std::string& root, const std::vector<std::string>& components);

class Scope {
public:
    static Result<std::pair<Scope, std::string>> prepare(const std::string& root, const std::string& relative,
                                                         const std::string& label,
                                                         const file_text::CancelFlag& cancel,
                                                         file_text::Deadline deadline);
    Status verify(std::string_view expected, const file_text::CancelFlag& cancel,
                  file_text::Deadline deadline) const;
    Status identity_and_metadata() const;
    nlohmann::json identity_summary() const;
    Status verify_backup(const file_text::CancelFlag& cancel, file_text::Deadline deadline) const;
    steps::Outcome execute(std::string replacement, const file_text::CancelFlag& cancel,
                           file_text::Deadline deadline) &&;

    const std::string& original() const { return original_; }
    const std::string& backup_name() const { return backup_name_; }
    ObjectIdentity object_identity() const { return identity_; }
    std::string target_path() const;

    Scope(Scope&&) = default;
    Scope& operator=(Scope&&) = default;

private:
    friend class Adapter;
    Scope() = default;
    Parent parent_;
    std::string leaf_;
    std::string attributes_hash_;
    std::string backup_name_;
    std::string original_;
    ObjectIdentity identity_;
    Fd file_;
    std::uint32_t mode_ = 0;
    std::uint32_t gid_ = 0;
    Fd backup_dir_, snapshot_, journal_;
};

// The host of the edit's phases on one pinned file.
class Adapter final : public steps::Host {
public:
    Adapter(Scope scope, const file_text::CancelFlag& cancel, file_text::Deadline deadline)
        : scope_(std::move(scope)), cancel_(cancel), deadline_(deadline) {}
    Status verified_backup(std::string_view original, std::string_view replacement) override;
    Status revalidate(std::string_view original) override;
    Status record(std::string_view line) override;
    Status check_cancel_deadline() override;
    Result<std::size_t> write_at(std::uint64_t offset, std::string_view bytes) override;
    Status set_length(std::uint64_t length) override;
    Status flush() override;
    Status verify_same_object_and_bytes(std::string_view bytes) override;

private:
    Result<Fd> write_backup_file(int dir, const char* name, std::string_view bytes);
    Scope scope_;
    const file_text::CancelFlag& cancel_;
    file_text::Deadline deadline_;
};

}  // namespace platform
}  // namespace native_inode_edit
