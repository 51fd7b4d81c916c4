#pragma once
// The one recognised, user-approved upgrade of the outside-agent
// configuration: a hooks section that only switches the internal hooks off
// may be treated as empty. The configuration is never written; approval
// stores a byte-for-byte backup and a compatibility receipt that binds the
// configuration's bytes, its inode and its projection.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace native_policy_upgrade {

inline constexpr std::string_view kAdapter = "zeduvudi612-internal-hooks-disabled-exact-v1";
inline constexpr std::string_view kOverrideRefused = "External policy override is unsupported; no transition";
inline constexpr std::string_view kArtifactExists =
    "An earlier transition artifact exists for this exact config; nothing overwritten. Keep restrictions or inspect "
    "its private backup locally.";
inline constexpr std::string_view kWarning =
    "Only the exact saved internal-hooks disabled flag is recognized as remaining disabled. Original configuration "
    "bytes, known allow/deny rules and all other restrictions remain unchanged. A private byte-for-byte backup may "
    "contain credentials; it is not shown or sent to any model. This compatibility receipt may allow previously "
    "blocked native Main tools on the next run, still with every existing effect approval. Other unsupported settings "
    "are not ignored. Child/background scopes are not upgraded. Do not edit the app-owned evidence store externally. "
    "Same-account file edits are rechecked, not an atomic OS policy transaction. Partial files remain at these exact "
    "paths; no automatic retry/overwrite/cleanup.";

struct Receipt {
    std::uint8_t version = 1;
    std::string source_hash;
    std::string source_identity;
    std::string projection_hash;
    std::string adapter;
};
TAVLINOR_RECORD_WITH(Receipt, (json::RecordOptions{.unknown = json::Unknown::refuse}),
    json::field("version", &Self::version),
    json::field("sourceHash", &Self::source_hash),
    json::field("sourceIdentity", &Self::source_identity),
    json::field("projectionHash", &Self::projection_hash),
    json::field("adapter", &Self::adapter));

std::string hash(std::string_view bytes);
Status check(const std::shared_ptr<std::atomic<bool>>& cancel, base::MonoTime deadline);

struct Validated {
    std::string projection;
    std::string receipt;  // the record's bytes: a run policy's binding
};

// No receipt (nullopt), or the projection and the receipt bytes.
Result<std::optional<Validated>> validated(const std::string& root, std::string_view config);
Status verify_bound(const std::string& root, const std::optional<std::string>& config,
                    const std::optional<std::string>& bound_receipt);

class Prepared {
public:
    static Result<Prepared> create(const std::string& root);  // the Part's `new`
    nlohmann::json summary() const;
    // Consumes the prepared upgrade.
    Result<nlohmann::json> execute(std::shared_ptr<std::atomic<bool>> cancel) &&;

    const std::string& root() const { return root_; }
    base::MonoTime deadline() const { return deadline_; }

private:
    std::string root_;
    std::string source_;
    std::string identity_;
    std::string projection_;
    std::vector<std::string> allowed_;
    base::MonoTime deadline_{};
};

std::string backup_path(const std::string& root, std::string_view content_hash);
std::string receipt_path(const std::string& root, std::string_view content_hash);

}  // namespace native_policy_upgrade
