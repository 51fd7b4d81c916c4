#pragma once
// Exclusive creation of approved new files and the task files a run keeps in
// its private task root. Content is written into a private staging folder
// inside the pinned parent, flushed, and published under its final name by a
// hard link, which the file system refuses when the name exists: a creation
// can never replace anything.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_file_write_fd {

using ::platform::fs::Fd;
using ::platform::fs::ObjectIdentity;

inline constexpr std::size_t kMaxContent = 1'048'576;
inline constexpr std::size_t kMaxTaskContent = 16'384;
inline constexpr std::size_t kChunk = 8'192;

struct CreateError {
    enum class Kind {
        ApprovalRequired,
        InvalidPath,
        UnsafeParent,
        TooLarge,
        WrongTurn,
        Expired,
        Cancelled,
        AlreadyExists,
        UnsupportedPlatform,
        Io,
    };
    Kind kind;
    std::string io;
    // Bare variant name; Io as Io("escaped system error text").
    std::string to_string() const;
    friend bool operator==(const CreateError&, const CreateError&) = default;
};

template <class T>
using CreateResult = std::expected<T, CreateError>;
using CreateStatus = CreateResult<void>;

struct CreatedFile {
    std::string path;
    std::uint64_t bytes = 0;
    bool directory_synced = false;
};

// The create ticket: one approved creation, with its parent folder pinned.
class ApprovedCreateFd {
public:
    static CreateResult<ApprovedCreateFd> from_host_approval(const std::string& root, const std::string& relative,
                                                             std::string content, std::string_view turn,
                                                             file_text::Deadline deadline, bool approved);
    // Assembles a ticket from parts (task files build theirs directly).
    static ApprovedCreateFd make(std::string leaf, std::string path, std::string content, std::string turn,
                                 file_text::Deadline deadline, Fd parent);
    CreateStatus check(std::string_view turn, const file_text::CancelFlag& cancel) const;

    const std::string& leaf() const { return leaf_; }
    const std::string& path() const { return path_; }
    const std::string& content() const { return content_; }
    const std::string& turn() const { return turn_; }
    file_text::Deadline deadline() const { return deadline_; }
    int parent() const { return parent_.get(); }
    Fd take_parent() { return std::move(parent_); }

    ApprovedCreateFd(ApprovedCreateFd&&) = default;
    ApprovedCreateFd& operator=(ApprovedCreateFd&&) = default;

private:
    ApprovedCreateFd() = default;
    std::string leaf_, path_, content_, turn_;
    file_text::Deadline deadline_{};
    Fd parent_;
};

// The turn check: WrongTurn, then Cancelled, then Expired.
CreateStatus turn_check(std::string_view recorded, file_text::Deadline deadline, std::string_view turn,
                        const file_text::CancelFlag& cancel);

// True when any extended attribute is not one the system adds by itself (the
// POSIX ACL attributes are judged separately), or the names cannot be listed
// within 4,096 bytes.
bool foreign_xattrs(int fd);

namespace platform {

extern std::atomic<std::uint64_t> SEQ;

// A reserved staging folder holding one "payload" file; dropping it removes
// the payload (when it is still the recorded object) and the folder (when
// empty and still the held one).
class Stage {
public:
    static CreateResult<std::pair<Stage, Fd>> reserve_mode(int parent, bool read_write);
    ~Stage();
    Stage(Stage&& other) noexcept;
    Stage& operator=(Stage&&) = delete;

    int folder() const { return stage_.get(); }
    const std::string& stage_name() const { return stage_name_; }
    ObjectIdentity payload_identity() const { return payload_identity_; }
    void release();

private:
    Stage() = default;
    bool created_ = false;
    ObjectIdentity payload_identity_;
    std::string stage_name_;
    Fd parent_dup_;
    Fd stage_;
};

CreateResult<Fd> pin_parent(const std::string& root, const std::vector<std::string>& folders);
CreateResult<Fd> open_directory(int dir, std::string_view name);
CreateResult<std::string> name(std::string_view bytes);
CreateResult<ObjectIdentity> id(int fd);
CreateResult<CreatedFile> create(ApprovedCreateFd ticket, std::string_view turn, const file_text::CancelFlag& cancel);

CreateResult<Fd> task_root(const std::string& root);
CreateStatus task_leaf(std::string_view name);
CreateResult<bool> preflight_existing_regular(int dir, std::string_view name);
CreateStatus private_metadata(int fd, bool is_folder);
CreateStatus exact_path(int dir, std::string_view name, int file, ObjectIdentity expected);
// Hex SHA-256 of the file's bytes, read from offset 0 (position left at end).
CreateResult<std::string> hash_owned(int file, std::size_t expected_length);

class RetainedCreatedFile {
public:
    CreateStatus verify(std::string_view turn, const file_text::CancelFlag& cancel) const;
    CreateResult<std::string> read_owned(std::string_view turn, const file_text::CancelFlag& cancel) const;
    std::expected<void, std::string> replace_with_backup(std::string_view turn, std::string_view expected,
                                                         std::string_view replacement,
                                                         const RetainedCreatedFile& backup,
                                                         const file_text::CancelFlag& cancel);
    std::string full_path() const { return file_text::join(root_, path_); }
    ObjectIdentity file_identity() const { return file_identity_; }

    RetainedCreatedFile(RetainedCreatedFile&&) = default;

private:
    friend std::expected<RetainedCreatedFile, std::string> retained_create(ApprovedCreateFd ticket,
                                                                          const std::string& root,
                                                                          std::string_view turn,
                                                                          const file_text::CancelFlag& cancel);
    RetainedCreatedFile() = default;
    std::string root_, path_, turn_;
    file_text::Deadline deadline_{};
    std::string leaf_;
    ObjectIdentity root_identity_, file_identity_;
    std::string digest_;
    std::size_t length_ = 0;
    Fd folder_, file_;
};

std::expected<RetainedCreatedFile, std::string> retained_create(ApprovedCreateFd ticket, const std::string& root,
                                                               std::string_view turn,
                                                               const file_text::CancelFlag& cancel);

}  // namespace platform

CreateResult<Fd> task_pin(const std::string& root, const std::vector<std::string>& names);
CreateStatus task_recheck(const std::string& root, int pinned);

std::expected<platform::RetainedCreatedFile, std::string> create_task_file(
    const std::string& root, const std::string& name, std::string content, std::string_view turn,
    file_text::Deadline deadline, Fd root_fd, const file_text::CancelFlag& cancel);

}  // namespace native_file_write_fd
