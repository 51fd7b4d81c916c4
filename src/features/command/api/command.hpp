#pragma once
// The shared subprocess runner. Every command the application starts on the
// user's behalf is a CommandSpec (absolute program, arguments, absolute working
// directory, the child's complete environment, a time limit and an output
// limit) and, apart from the fixed read-only system probes, runs only under a
// CommandGrant bound to exactly that spec and to a deadline.
//
// The runner is synchronous: it blocks the calling thread until the child has
// been reaped. Run it on a blocking worker or a dedicated thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/poisonable.hpp"
#include "features/command/channel.hpp"

namespace native_command {

// Deadlines and lifetimes are instants of the monotonic clock (base::clock()).
using Instant = base::MonoTime;

// A shared flag raised by whoever may stop the work, never lowered.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::seconds(600);
inline constexpr std::size_t kMaxOutputBytes = 1'048'576;

struct CommandSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::chrono::nanoseconds timeout{0};
    // The complete environment of the child; std::map orders names byte-wise.
    std::map<std::string, std::string> env;
    std::size_t max_output_bytes = 0;

    bool operator==(const CommandSpec&) const = default;
};

enum class CommandStatus : std::uint8_t {
    Completed = 0,
    Failed = 1,
    Cancelled = 2,
    TimedOut = 3,
    OutputLimit = 4,
    CleanupIncomplete = 5,
};

std::string_view status_text(CommandStatus status);

struct CommandError {
    enum class Kind { InvalidSpec, WrongTurn, ChangedCommand, ExpiredGrant, Cancelled, Io };
    Kind kind = Kind::InvalidSpec;
    std::string message;  // Io only

    static CommandError invalid_spec() { return {Kind::InvalidSpec, {}}; }
    static CommandError wrong_turn() { return {Kind::WrongTurn, {}}; }
    static CommandError changed_command() { return {Kind::ChangedCommand, {}}; }
    static CommandError expired_grant() { return {Kind::ExpiredGrant, {}}; }
    static CommandError cancelled() { return {Kind::Cancelled, {}}; }
    static CommandError io(std::string message) { return {Kind::Io, std::move(message)}; }
    // Io from an operating-system error number: "<description> (os error N)".
    static CommandError os(int error_number);

    // The diagnostic text: the variant name, or Io("<escaped message>").
    std::string diagnostic() const;

    bool operator==(const CommandError&) const = default;
};

template <class T>
using Outcome = std::expected<T, CommandError>;

struct CommandResult {
    // Kept output; at most max_output_bytes for both streams together.
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::optional<std::int32_t> exit_code;  // only after a normal exit
    bool output_truncated = false;
    CommandStatus status = CommandStatus::Failed;
};

// Validates a spec and replaces program and cwd by their canonical paths.
Outcome<CommandSpec> normalize_spec(CommandSpec spec);

class CommandGrant {
public:
    static Outcome<CommandGrant> from_user_approval(std::string_view approval_id, CommandSpec spec,
                                                    Instant expires_at);
    static Outcome<CommandGrant> with_stdin_approval(std::string_view approval_id, CommandSpec spec,
                                                     Instant expires_at, bool stdin_approved);

    CommandGrant(CommandGrant&&) = default;
    CommandGrant& operator=(CommandGrant&&) = default;
    CommandGrant(const CommandGrant&) = delete;
    CommandGrant& operator=(const CommandGrant&) = delete;

    const std::string& approval_id() const { return approval_id_; }
    const CommandSpec& spec() const { return spec_; }
    Instant expires_at() const { return expires_at_; }
    bool stdin_approved() const { return stdin_approved_; }

private:
    CommandGrant() = default;
    friend struct GrantAccess;

    std::string approval_id_;
    CommandSpec spec_;
    Instant expires_at_{};
    bool stdin_approved_ = false;
};

// One approved standard-input turn.
struct InputReply {
    std::size_t written = 0;
    bool stdin_closed = false;
    std::string message;
};

struct InputRequest {
    Sender<InputReply> reply;
    std::string bytes;
    Instant deadline{};
    CancelFlag cancel;
    bool close_stdin = false;
};

// Outcome texts of a standard-input turn.
inline constexpr const char* kInputCompleted = "completed";
inline constexpr const char* kInputStopped = "stopped; do not automatically retry";
inline constexpr const char* kInputClosed = "stdin is closed";
inline constexpr const char* kInputWriteFailed = "stdin write failed; do not retry";
inline constexpr const char* kInputNoProgress = "pipe made no progress; do not retry";
inline constexpr const char* kInputInvalidResult = "invalid pipe result; do not retry";
inline constexpr const char* kInputRaced =
    "write may have completed after cancellation/deadline; do not retry";

// A background job's output record, read page by page while the job runs.
struct JobOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
};
using SharedJobOutput = std::shared_ptr<base::Poisonable<JobOutput>>;

struct OutputMirror {
    SharedJobOutput output;
    std::size_t cap = 0;
};

using CancelPredicate = std::function<bool()>;

// Runs a granted command without standard-input turns (the grant must not
// approve them); `cancel` stops it.
Outcome<CommandResult> execute(CommandGrant grant, std::string_view approval_id, CommandSpec spec,
                               const CancelFlag& cancel);

// Runs a granted command; `input` must be present exactly when the grant
// approves standard-input turns. `mirror` copies kept output to a job record.
Outcome<CommandResult> execute_with_input(CommandGrant grant, std::string_view approval_id,
                                          CommandSpec spec, CancelPredicate is_cancelled,
                                          std::optional<Receiver<InputRequest>> input,
                                          std::optional<OutputMirror> mirror = std::nullopt);

// The supervised run itself (the entries above verify the grant first).
Outcome<CommandResult> execute_spec(CommandSpec spec, Instant expires_at,
                                    const CancelPredicate& is_cancelled,
                                    std::optional<Receiver<InputRequest>> input,
                                    std::optional<OutputMirror> mirror);

// Adds O_NONBLOCK to a pipe descriptor's status flags.
Outcome<void> prepare_pipe(int fd);

// The fixed spec of a read-only system probe: cwd "/", 8 s, LANG and LC_ALL
// "C" only, 49,152 bytes of output.
CommandSpec system_probe_spec(std::filesystem::path program, std::vector<std::string> args);

// Runs one fixed system probe without a grant. `probe_spec` builds its spec
// (see system_probe_spec); it is called only after the cancel, quit and
// deadline checks passed.
Outcome<CommandResult> execute_system_probe(const std::function<Outcome<CommandSpec>()>& probe_spec,
                                            Instant deadline, const CancelFlag& cancel);

}  // namespace native_command
