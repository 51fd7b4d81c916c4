#pragma once
// The platform-free core of the same-inode edit: validates the old and new
// content and runs the fixed phases against a host that owns the file, the
// backup and the journal. Nothing is retried or rolled back; a failure says
// exactly what may have changed.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace native_inode_edit::steps {

inline constexpr std::size_t kMaxContent = 16'384;
inline constexpr std::size_t kChunk = 4'096;
inline constexpr std::string_view kAttemptLine =
    "{\"phase\":\"attempting_unknown_until_verified\",\"replayAuthorized\":false}\n";
inline constexpr std::string_view kCompleteLine = "{\"phase\":\"content_verified_not_restore_authority\"}\n";

enum class Phase { Backup, Revalidate, AttemptRecord, Write, Length, Flush, Verify, CompleteRecord };
const char* phase_name(Phase p);

struct Success {
    std::uint64_t written = 0;
    bool verified = true;
};

struct Failure {
    std::string message;
    Phase phase = Phase::Backup;
    std::uint64_t written = 0;
    bool mutation_possible = false;
};

using Outcome = std::variant<Success, Failure>;

class Host {
public:
    virtual ~Host() = default;
    virtual Status verified_backup(std::string_view original, std::string_view replacement) = 0;
    virtual Status revalidate(std::string_view original) = 0;
    virtual Status record(std::string_view line) = 0;
    virtual Status check_cancel_deadline() = 0;
    virtual Result<std::size_t> write_at(std::uint64_t offset, std::string_view bytes) = 0;
    virtual Status set_length(std::uint64_t length) = 0;
    virtual Status flush() = 0;
    virtual Status verify_same_object_and_bytes(std::string_view bytes) = 0;
};

class Plan {
public:
    static Result<Plan> make(std::string original, std::string replacement);
    Outcome execute(Host& host) &&;
    const std::string& original() const { return original_; }
    const std::string& replacement() const { return replacement_; }

private:
    std::string original_, replacement_;
};

}  // namespace native_inode_edit::steps
