#pragma once
// The write-once record of which parent run was given its one child: a link
// file per parent, created exclusively and never removed, so a parent can be
// claimed at most once, across restarts too; and a terminal marker per child
// when it ends. The store never edits, renames, repairs or deletes a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/run/run_record.hpp"

namespace native_child_links {

inline constexpr const char* kFolder = "native-child-links-v1";

struct Link {
    std::string parentId;
    std::string parentHash;
    std::string childId;
    std::string createdAt;
    std::string target = "main";
    std::uint8_t depth = 1;
};

// The private folder; none when it is absent and `create` is false.
Result<std::optional<std::filesystem::path>> dir(const std::filesystem::path& root, bool create);
// A canonical lower-case hyphenated UUID.
bool uuid(std::string_view text);
// SHA-256 (hex) of the compact status snapshot of a finished, completed main run.
Result<std::string> parent_hash(native_agent_core::NativeRun& run);
// A link file of that parent exists.
Result<bool> already_claimed(const std::filesystem::path& root, std::string_view parent_id);
// Writes `bytes` once as `name` in `folder` (mode 0600); never replaces.
Status publish(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);
// Writes the parent's link record once and answers it.
Result<Link> reserve(const std::filesystem::path& root, std::string_view parent_id, std::string_view parent_hash,
                     std::string_view child_id);
// Writes the child's terminal marker once ("completed", "failed" or "cancelled").
Status finish(const std::filesystem::path& root, const Link& link, std::string_view status);

}  // namespace native_child_links
