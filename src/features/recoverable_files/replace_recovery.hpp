#pragma once
// Read-only inspection of one operation folder that a preserved replace left
// beside a file: sizes and digests of its three artifacts and of the named
// target, the phases the journal claims, and whether the journal names the
// same target. It never writes, moves, restores or deletes anything and
// returns no file content.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_replace_recovery {

inline constexpr const char* kWarning =
    "Read-only observations, not an atomic snapshot or proof of completed/failed execution. A prepared journal does "
    "not mean nothing happened. Files may change after inspection. No automatic restore, retry, execution, cleanup or "
    "deletion. No file content was sent to a model.";

// The operation text's rules; the operation's pieces on success.
Result<std::vector<std::string>> selection(std::string_view operation);

Result<nlohmann::json> inspect(const std::string& host, const std::string& folder, const std::string& operation,
                               const std::string& target, file_text::Deadline deadline);

namespace platform {

using ::platform::fs::Fd;
using ::platform::fs::ObjectIdentity;

struct Observed { std::string bytes; };
struct Missing {};
struct Unavailable { std::string reason; };
using ArtifactRead = std::variant<Observed, Missing, Unavailable>;

Status check(file_text::Deadline deadline);
Status owned_dir(int fd, bool device_test, std::uint64_t expected_device);

struct Chain {
    std::vector<Fd> descriptors;
    std::vector<ObjectIdentity> identities;
    static Result<Chain> walk(const std::string& host, const std::vector<std::string>& components);
};

ArtifactRead read(int folder, const std::string& name, std::uint64_t expected_device, file_text::Deadline deadline);
nlohmann::json observation(const ArtifactRead& r);

Result<nlohmann::json> inspect(const std::string& host, const std::string& folder, const std::string& operation,
                               const std::vector<std::string>& components, const std::string& target_name,
                               file_text::Deadline deadline);

}  // namespace platform
}  // namespace native_replace_recovery
