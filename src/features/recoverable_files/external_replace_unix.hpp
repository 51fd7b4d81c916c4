#pragma once
// The preserved replace: the target and its folders pinned by descriptor and
// identity, then an operation folder beside the target holding the approved
// original bytes, the staged replacement and a journal; the two names are
// exchanged in one call, proven before and after, and the verified record is
// appended. Nothing is overwritten, deleted, retried or rolled back.

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_external_replace {

inline constexpr std::size_t kMaxText = 16'384;
inline constexpr const char* kOperationPrefix = ".tavlinor-replace-";
inline constexpr std::string_view kVerifiedRecord = "{\"phase\":\"exchange_verified\",\"automatic_recovery\":false}\n";

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline);
std::string hash(std::string_view bytes);

namespace platform {

using ::platform::fs::Fd;
using ::platform::fs::ObjectIdentity;

Result<Fd> host(const std::string& root);
Status owned_dir(int fd);
Status attrs(int fd);
Result<std::uint32_t> source_ok(int fd, std::uint64_t root_device);
Result<std::string> text(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline);

class Scope {
public:
    static Result<std::pair<Scope, std::string>> prepare(const std::string& root, const std::string& relative,
                                                         const file_text::CancelFlag& cancel,
                                                         file_text::Deadline deadline);
    Status verify_parent() const;
    Status verify_original(std::string_view original, const file_text::CancelFlag& cancel,
                           file_text::Deadline deadline) const;
    // Consumes the Scope: the descriptors close when it returns.
    Status execute_hooks(std::string_view original, std::string_view replacement, const std::string& operation_path,
                         const file_text::CancelFlag& cancel, file_text::Deadline deadline) &&;

    std::string target_path() const;
    ObjectIdentity identity() const { return identity_; }

    Scope(Scope&&) = default;
    Scope& operator=(Scope&&) = default;

private:
    Scope() = default;
    std::string root_;
    std::vector<std::string> components_;
    std::vector<ObjectIdentity> chain_;
    std::string leaf_;
    ObjectIdentity identity_;
    Fd dir_, fd_;
    std::uint32_t mode_ = 0, gid_ = 0;
};

}  // namespace platform

namespace testing {
// Runs right after the journal reached the disk, before the original is
// checked again: lets tests change the world at exactly that point.
inline std::function<void()> after_journal;
}  // namespace testing

}  // namespace native_external_replace
