#pragma once
// The private evidence of policy upgrades: a folder "native-policy-upgrade-v1"
// below the vault holding records that are written once (created exclusively,
// 0600, fully synced, read back and compared) and never replaced, moved or
// deleted; and the guarded reader of the outside-agent configuration that the
// upgrade pins by its file identity.
//
// Every path is opened one component at a time from the file-system root
// without following links, and every check is made on open descriptors.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_policy_upgrade_store {

inline constexpr std::string_view kFolder = "native-policy-upgrade-v1";
inline constexpr std::size_t kMaxEvidenceBytes = 65'536;
inline constexpr std::size_t kChunk = 4'096;
inline constexpr std::string_view kCancelledOrExpired = "Policy transition cancelled or expired";

// What a write obeys: live while the flag is clear and now is strictly
// before the deadline.
struct Guard {
    std::shared_ptr<std::atomic<bool>> cancel;
    base::MonoTime deadline;
};

Status check(const Guard& guard);
bool valid_name(std::string_view name);

// The record's bytes; nullopt when the private folder or the record is absent.
Result<std::optional<std::string>> read(const std::string& root, std::string_view name, std::size_t limit);
Status write_new(const std::string& root, std::string_view name, std::string_view bytes, const Guard& guard);

namespace platform {

struct Source {
    std::string bytes;
    std::string identity;  // "<device>:<inode>"
};

// Reads R/zuvodoze/zuvodoze.json (at most 65,536 bytes) with its identity. A
// missing file is an error here.
Result<Source> source(const std::string& root);
Result<std::optional<std::string>> read_record(const std::string& root, std::string_view name, std::size_t limit);
Status write_new(const std::string& root, std::string_view name, std::string_view bytes, const Guard& guard);

}  // namespace platform

}  // namespace native_policy_upgrade_store
