#pragma once
// The descriptor-based object checks that the recoverable-modification tools
// share: opening without following links, identities, the bounded attribute
// list and its hash, the flags and ACL tests, the bounded content read and the
// pinned folder hierarchy. Each tool composes them with its own message texts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace recoverable_files::object_checks {

using platform::fs::Fd;
using platform::fs::ObjectIdentity;

inline constexpr std::size_t kMaxNameList = 65'536;
inline constexpr std::size_t kMaxAttrs = 64;
inline constexpr std::size_t kMaxAttrValue = 65'536;
inline constexpr std::size_t kMaxAttrTotal = 262'144;
inline constexpr std::size_t kReadChunk = 4'096;

// "Invalid path component" for a NUL byte; the name otherwise.
Result<std::string> cs(std::string_view name);
// openat with O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK added; failure: system error text.
Result<Fd> open(int dir, std::string_view name, int flags, mode_t mode = 0);
Result<ObjectIdentity> identity(int fd);
Result<struct stat> fstat(int fd);
// The entry itself: "Named entry disappeared" when the lookup fails,
// "Named entry type or links changed" unless a regular file with one link.
Result<ObjectIdentity> named_identity(int dir, std::string_view name);

using AttrList = std::vector<std::pair<std::string, std::string>>;
Result<AttrList> xattrs(int fd);
std::string serialise(const AttrList& list);
Result<std::string> metadata_hash(int fd);

// Texts of one tool's attribute and flag checks.
struct AclTexts {
    std::string lookup;   // the ACL cannot be read
    std::string invalid;  // the ACL is not valid
    std::string entries;  // an extended entry exists
};

// The attribute list can be read within bounds and no significant flag is set.
Status attrs_common(int fd, const std::string& flags_text);
// No extended ACL entry (lookup failures refused), then attrs_common.
Status no_acl_entries(int fd, const AclTexts& texts);
// A folder that only its user may change: a directory owned by the effective
// user, not group- or world-writable.
Status user_owned_dir(int fd);
// user_owned_dir, and no extended ACL entry on the folder (POSIX ACL entries
// can only grant, so any extended entry refuses it).
Status private_parent_dir(int fd);
// The foreign-attribute test: true when any attribute is not in `allowed` or
// the names cannot be listed within 4,096 bytes.
bool foreign_xattrs(int fd);

// Type, links, owner, mode and size of a file that may be changed: regular,
// one link, on `root_device`, owned by the effective user, none of 0o7022,
// at most `limit` bytes. Returns the stat.
Result<struct stat> source_basics(int fd, std::uint64_t root_device, std::size_t limit);
inline constexpr const char* kSourceRefused = "Source type, ownership, mode, links or size unsupported";

// Reads the whole content from offset 0 through a duplicate descriptor in
// chunks of 4,096 bytes, testing cancel and deadline before each chunk and at
// the end of the file.
Result<std::string> bytes(int fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline,
                          std::size_t limit, const std::string& cancel_text, const std::string& too_big_text);

// A pinned folder hierarchy below an absolute root.
struct Parent {
    std::string root;
    std::vector<std::string> components;
    std::vector<ObjectIdentity> chain;
    Fd dir;
    std::uint64_t root_device() const { return chain.empty() ? 0 : chain.front().device; }
};

// Opens "/" and walks to the root (only opened, not judged), judges the root
// and each component with `judge`, records identities; a component on another
// device fails with `cross_device`.
Result<Parent> parent_prepare(const std::string& root, const std::vector<std::string>& components,
                              const std::function<Status(int)>& judge, const std::string& cross_device);
// Opens "/" and walks an absolute root path without following links;
// "Host root must be absolute", "Invalid host root", or the system error text.
Result<Fd> walk_root(const std::string& root);

}  // namespace recoverable_files::object_checks
