#pragma once
// The cooperative whole-file edit: the new content is written to a fresh file
// in a private stage folder beside the file and renamed into place under an
// advisory folder lock; a copy of the approved old content stays behind as
// "original.utf8". Before each step the approval, cancel flag, deadline and,
// right before the rename, the file's exact old content are proved again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_edit_io::cooperative {

inline constexpr std::size_t kMaxContent = 1'048'576;
inline constexpr std::size_t kPiece = 65'536;
inline constexpr int kStageAttempts = 128;

extern std::atomic<std::uint64_t> SEQ;

struct Error {
    enum class Kind { Denied, InvalidPath, UnsupportedFile, Conflict, Busy, StageExhausted, Cancelled, Expired,
                      WrongTurn, Io, Artifact };
    Kind kind;
    int os_error = 0;                   // Io
    std::string directory;              // Artifact: stage folder relative to the root
    std::shared_ptr<const Error> cause; // Artifact
    std::string to_string() const;
};

template <class T>
using EditResult = std::expected<T, Error>;

struct Snapshot {
    std::string content;
    std::uint64_t device = 0, inode = 0;
    std::uint32_t mode = 0;
};

struct Published {
    std::string relative_path;
    std::string original_copy;
    std::uint64_t folder_device = 0, folder_inode = 0;
    bool directory_synced = false;
};

class ApprovedEdit {
public:
    static EditResult<ApprovedEdit> from_host_approval(const std::string& root, const std::string& relative,
                                                       std::string original, std::string replacement,
                                                       std::string_view turn, file_text::Deadline deadline,
                                                       bool approved);
    EditResult<void> check(std::string_view turn, const file_text::CancelFlag& cancel) const;

    ApprovedEdit(ApprovedEdit&&) = default;
    ApprovedEdit& operator=(ApprovedEdit&&) = default;

private:
    friend EditResult<Published> publish(ApprovedEdit edit, std::string_view turn, const file_text::CancelFlag& cancel);
    ApprovedEdit() = default;
    std::string name_, relative_, original_, replacement_, turn_;
    file_text::Deadline deadline_{};
    std::uint64_t device_ = 0, inode_ = 0;
    ::platform::fs::Fd folder_;
};

EditResult<Published> publish(ApprovedEdit edit, std::string_view turn, const file_text::CancelFlag& cancel);

EditResult<std::string> name(std::string_view bytes);
EditResult<::platform::fs::Fd> open(int dir, std::string_view name, int flags, mode_t mode = 0);
EditResult<void> private_dir(int fd);
EditResult<Snapshot> snapshot(int dir, std::string_view name);

}  // namespace native_edit_io::cooperative
