#pragma once
// Holds an existing user file, and every folder from "/" down to it, by
// descriptors without data access and by recorded metadata, so that a later
// path-based action can be proven to address the object the user chose. It
// never reads file contents.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_existing_file_reveal_pin {

Result<std::vector<std::string>> parts(std::string_view relative);
Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline);

namespace platform {

using ::platform::fs::Fd;

struct LevelRecord {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    friend bool operator==(const LevelRecord&, const LevelRecord&) = default;
};

Result<Fd> open(int dir, std::string_view name, bool folder);
Status acl(int fd);
Result<LevelRecord> inspect(int fd, bool folder, bool strict_owner);

class Pin {
public:
    static Result<Pin> prepare(const std::string& host, const std::string& relative,
                               const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    Status verify(const file_text::CancelFlag& cancel, file_text::Deadline deadline) const;
    const std::string& path() const { return path_; }
    std::size_t levels() const { return records_.size(); }

    Pin(Pin&&) = default;
    Pin& operator=(Pin&&) = default;

private:
    Pin() = default;
    std::string path_, host_, relative_;
    std::vector<std::string> names_;  // host folder names, then relative parts
    std::vector<Fd> descriptors_;
    std::vector<LevelRecord> records_;
    std::vector<bool> strict_;
};

}  // namespace platform
}  // namespace native_existing_file_reveal_pin
