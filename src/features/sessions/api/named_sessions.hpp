#pragma once
// Named sessions: saved chat threads bound to the model and provider binding
// they were created for. Each session is a set of write-once files in one
// private folder: its descriptor, and per run a claim record (written before
// the run may execute) and a done record (written when it ended). The state of
// a session is derived by reading all of its files as a chain and hashing
// them into a fingerprint that reviews and launches bind to. No file is ever
// rewritten or deleted here.
//
// Also the context epoch: an explicit choice of the latest N complete
// exchanges of a session's chain, fingerprinted over the whole chain's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace native_named_sessions {

inline constexpr const char* kFolder = "native-named-sessions-v1";

namespace epoch {

struct Epoch {
    std::uint8_t recent = 0;
    std::string sourceHash;
    std::vector<std::string> included;
    std::vector<std::string> excluded;

    bool valid() const;
    bool operator==(const Epoch&) const = default;
    // The in-memory JSON form (keys in byte order).
    nlohmann::json to_json() const;
};
TAVLINOR_RECORD(Epoch, json::field("recent", &Self::recent), json::field("sourceHash", &Self::sourceHash),
                json::field("included", &Self::included), json::field("excluded", &Self::excluded));

inline constexpr const char* kNotice =
    "Explicit latest-N selection, not arbitrary individual selection. All original records remain unchanged. "
    "Excluded text is displayed locally only and is not sent to the model. No saved approvals, tool results or "
    "authority are imported.";

struct Selection {
    Epoch epoch;
    std::vector<nlohmann::json> messages;  // user/assistant pairs of the included exchanges, oldest first
    nlohmann::json review;                 // for the user's eyes only
};

// The latest `recent` complete exchanges of the chain `ids` (journal order),
// read from the scrubbed history `source`. Pure.
Result<Selection> select(const std::vector<std::string>& ids, const nlohmann::json& source, std::uint8_t recent);

}  // namespace epoch

struct Session {
    std::uint8_t version = 1;
    std::string id;
    std::string label;
    std::string model;
    std::string providerBinding;
    std::string createdAt;
};
TAVLINOR_RECORD(Session, json::field("version", &Self::version), json::field("id", &Self::id),
                json::field("label", &Self::label), json::field("model", &Self::model),
                json::field("providerBinding", &Self::providerBinding), json::field("createdAt", &Self::createdAt));

// The claim record of one run.
struct Record {
    std::string sessionId;
    std::uint8_t sequence = 0;
    std::optional<std::string> previousRun;
    std::string runId;
    std::string contextHash;
    std::optional<epoch::Epoch> epoch;
};
TAVLINOR_RECORD(Record, json::field("sessionId", &Self::sessionId), json::field("sequence", &Self::sequence),
                json::field("previousRun", &Self::previousRun, json::kDefault), json::field("runId", &Self::runId),
                json::field("contextHash", &Self::contextHash),
                json::field("epoch", &Self::epoch, json::kDefault | json::kSkipIfNone));

// The done record of one run.
struct Terminal {
    std::string sessionId;
    std::uint8_t sequence = 0;
    std::string runId;
    std::string status;
};
TAVLINOR_RECORD(Terminal, json::field("sessionId", &Self::sessionId), json::field("sequence", &Self::sequence),
                json::field("runId", &Self::runId), json::field("status", &Self::status));

struct Snapshot {
    Session session;
    std::string fingerprint;
    std::string status;  // "new", "completed", "failed", ..., "capacity_reached"
    std::vector<std::string> runIds;
    std::optional<std::string> previousRun;
    bool blocked = false;
    std::uint8_t sequence = 0;  // the sequence the next claim takes
};

// The handle of one reserved run, bound to the bytes on disk.
struct Claim {
    std::string sessionId;
    std::uint8_t sequence = 0;
    std::optional<std::string> previousRun;
    std::string runId;
    std::string contextHash;
    std::optional<epoch::Epoch> epoch;
    std::string descriptorDigest;
    std::string recordDigest;
    std::string fingerprint;
};

bool uuid(std::string_view text);  // canonical lower-case hyphenated
bool hex(std::string_view text);   // 64 lower-case hexadecimal digits
std::string digest(std::string_view bytes);
bool valid(const Session& session);
std::string filename(std::string_view session_id, std::uint8_t sequence, std::string_view kind);
bool epoch_mismatch(const std::vector<std::string>& run_ids, const epoch::Epoch& e);

// The store folder; none when it is absent and `create` is false.
Result<std::optional<std::filesystem::path>> dir(const std::filesystem::path& base, bool create);
Result<std::string> read(const std::filesystem::path& folder, std::string_view name);
Status publish(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);
Result<std::set<std::string>> entries(const std::filesystem::path& folder);

Result<Session> create(const std::filesystem::path& base, std::string label, std::string model,
                       std::string provider_binding);
Result<Snapshot> load(const std::filesystem::path& base, std::string_view session_id);

// Reserves the next sequence for `run_id`, after confirming that the session
// is exactly the one reviewed (`expected_fingerprint`), writes the claim
// record and answers the verified claim.
Result<Claim> reserve_epoch(const std::filesystem::path& base, std::string_view session_id,
                            std::string_view expected_fingerprint, std::string_view run_id,
                            std::string_view context_hash, std::optional<epoch::Epoch> e);
// The claim, the descriptor and the whole chain are still as reserved, and
// the run has not ended.
Status verify_claim(const std::filesystem::path& base, const Claim& claim);
// Writes the done record ("failed", "completed" or "cancelled").
Status finish(const std::filesystem::path& base, const Claim& claim, std::string_view status);

}  // namespace native_named_sessions
