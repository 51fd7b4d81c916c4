#include "features/command/api/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "platform/process/process.hpp"
#include "base/text.hpp"
#include "core/quit/shutdown.hpp"

namespace native_command {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 8192;
constexpr auto kPollPause = 2ms;
constexpr auto kDrainWindow = 500ms;

constexpr std::chrono::nanoseconds kProbeTimeout = 8s;
constexpr std::size_t kProbeOutputBytes = 49'152;

// A write to a command that no longer reads its standard input must fail with
// a broken-pipe error, never end the application. The child gets the default
// action back at spawn.
void ignore_broken_pipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

using platform::process::UniqueFd;

}  // namespace

// Adds O_NONBLOCK to a pipe descriptor's status flags.
Outcome<void> prepare_pipe(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(CommandError::os(errno));
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(CommandError::os(errno));
    return {};
}

namespace {

// Kills and reaps the child on every path out of the runner (dropping the
// child does: SIGKILL to its group and to it unless it was seen to exit, then
// a blocking wait whose result is ignored).
//
// The child is contained: it runs under a supervisor of its own that is a
// child subreaper, so nothing the command starts outlives the run. When the
// guard is dropped, after the drain has decided the status, the supervisor
// kills whatever is left of the command's process group and every descendant
// that left the group (setsid) or was orphaned on the way, and reaps them.
class ChildGuard {
public:
    explicit ChildGuard(platform::process::Child child) : child_(std::move(child)) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // SIGKILL to the process group, then to the child; never after the child
    // was seen to exit, so no signal can reach a reused process id.
    void terminate() {
        if (terminated_) return;
        child_.signal_group(SIGKILL);
        child_.signal(SIGKILL);
        // Descendants outside the group go at once too.
        child_.end_descendants();
        terminated_ = true;
    }

    void mark_reaped() { terminated_ = true; }
    platform::process::Child& child() { return child_; }

private:
    platform::process::Child child_;
    bool terminated_ = false;
};

struct PendingTurn {
    InputRequest request;
    std::size_t written = 0;
};

void answer_turn(std::optional<PendingTurn>& slot, const char* message, bool stdin_closed) {
    InputReply reply{slot->written, stdin_closed, message};
    slot->request.reply.try_send(std::move(reply));
    slot.reset();
}

// One service step of the pending standard-input turn.
void service_pending_input(UniqueFd& stdin_pipe, bool& stdin_closed, std::optional<PendingTurn>& slot,
                           bool stop) {
    if (!slot) return;
    PendingTurn& turn = *slot;
    auto turn_over = [&] {
        return (turn.request.cancel && turn.request.cancel->load()) ||
               !(base::mono_now() < turn.request.deadline);
    };
    if (stop || turn_over()) return answer_turn(slot, kInputStopped, false);
    if (stdin_closed) return answer_turn(slot, kInputClosed, true);

    const char* outcome = nullptr;
    const std::string& bytes = turn.request.bytes;
    if (turn.written < bytes.size()) {
        std::size_t offered = bytes.size() - turn.written;
        ssize_t n = ::write(stdin_pipe.get(), bytes.data() + turn.written, offered);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) outcome = kInputWriteFailed;
        } else if (n == 0) {
            outcome = kInputNoProgress;
        } else if (static_cast<std::size_t>(n) > offered) {
            outcome = kInputInvalidResult;
        } else {
            turn.written += static_cast<std::size_t>(n);
        }
    }
    if (turn_over()) return answer_turn(slot, kInputRaced, false);
    if (!outcome && turn.written == bytes.size()) {
        bool close = turn.request.close_stdin;
        if (close) {
            stdin_pipe.reset();
            stdin_closed = true;
        }
        return answer_turn(slot, kInputCompleted, close);
    }
    if (!outcome) return;  // partial write: try again next turn
    answer_turn(slot, outcome, false);
}

// Time limits read base::clock(); the pause between polls is real time, since
// it paces the reads of a real process.
bool drain_window_over(Instant since) { return base::mono_now() - since >= kDrainWindow; }

}  // namespace

std::string_view status_text(CommandStatus status) {
    switch (status) {
        case CommandStatus::Completed: return "Completed";
        case CommandStatus::Failed: return "Failed";
        case CommandStatus::Cancelled: return "Cancelled";
        case CommandStatus::TimedOut: return "TimedOut";
        case CommandStatus::OutputLimit: return "OutputLimit";
        case CommandStatus::CleanupIncomplete: return "CleanupIncomplete";
    }
    return "Failed";
}

CommandError CommandError::os(int error_number) {
    return io(base::os_error_text(error_number));
}

std::string CommandError::diagnostic() const {
    switch (kind) {
        case Kind::InvalidSpec: return "InvalidSpec";
        case Kind::WrongTurn: return "WrongTurn";
        case Kind::ChangedCommand: return "ChangedCommand";
        case Kind::ExpiredGrant: return "ExpiredGrant";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Io: break;
    }
    // C1 control characters are not printable either.
    return "Io(" + base::text::debug_quote(message, {.escape_c1 = true}) + ")";
}

Outcome<CommandSpec> normalize_spec(CommandSpec spec) {
    namespace fs = std::filesystem;
    if (!spec.program.is_absolute()) return std::unexpected(CommandError::invalid_spec());
    if (!spec.cwd.is_absolute()) return std::unexpected(CommandError::invalid_spec());
    if (spec.timeout <= std::chrono::nanoseconds::zero()) return std::unexpected(CommandError::invalid_spec());
    if (spec.timeout > kMaxTimeout) return std::unexpected(CommandError::invalid_spec());
    if (spec.max_output_bytes == 0 || spec.max_output_bytes - 1 > kMaxOutputBytes - 1)
        return std::unexpected(CommandError::invalid_spec());
    for (const auto& arg : spec.args)
        if (arg.find('\0') != std::string::npos) return std::unexpected(CommandError::invalid_spec());
    for (const auto& [name, value] : spec.env) {
        if (name.empty() || name.find('\0') != std::string::npos || name.find('=') != std::string::npos ||
            value.find('\0') != std::string::npos)
            return std::unexpected(CommandError::invalid_spec());
    }
    // Paths with an embedded NUL cannot name a file; the system call would
    // refuse them the same way.
    if (spec.program.native().find('\0') != std::string::npos ||
        spec.cwd.native().find('\0') != std::string::npos)
        return std::unexpected(CommandError::invalid_spec());

    std::error_code ec;
    fs::path program = fs::canonical(spec.program, ec);
    if (ec) return std::unexpected(CommandError::os(ec.value()));
    fs::path cwd = fs::canonical(spec.cwd, ec);
    if (ec) return std::unexpected(CommandError::os(ec.value()));
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) return std::unexpected(CommandError::os(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(CommandError::invalid_spec());
    if (::stat(cwd.c_str(), &st) != 0) return std::unexpected(CommandError::os(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(CommandError::invalid_spec());
    spec.program = std::move(program);
    spec.cwd = std::move(cwd);
    return spec;
}

struct GrantAccess {
    static Outcome<CommandGrant> make(std::string_view approval_id, CommandSpec spec, Instant expires_at,
                                      bool stdin_approved) {
        if (base::text::trim(approval_id).empty()) return std::unexpected(CommandError::expired_grant());
        if (!(base::mono_now() < expires_at)) return std::unexpected(CommandError::expired_grant());
        auto normalized = normalize_spec(std::move(spec));
        if (!normalized) return std::unexpected(normalized.error());
        CommandGrant grant;
        grant.approval_id_ = std::string(approval_id);
        grant.spec_ = std::move(*normalized);
        grant.expires_at_ = expires_at;
        grant.stdin_approved_ = stdin_approved;
        return grant;
    }

    // The checks at execution; on success yields the grant's own spec.
    static Outcome<CommandSpec> verify(CommandGrant& grant, bool has_input, std::string_view approval_id,
                                       CommandSpec presented, const CancelPredicate& is_cancelled) {
        if (has_input != grant.stdin_approved_) return std::unexpected(CommandError::invalid_spec());
        if (approval_id != grant.approval_id_) return std::unexpected(CommandError::wrong_turn());
        if (!(base::mono_now() < grant.expires_at_)) return std::unexpected(CommandError::expired_grant());
        if (is_cancelled()) return std::unexpected(CommandError::cancelled());
        auto normalized = normalize_spec(std::move(presented));
        if (!normalized) return std::unexpected(normalized.error());
        if (!(*normalized == grant.spec_)) return std::unexpected(CommandError::changed_command());
        return std::move(grant.spec_);
    }
};

Outcome<CommandGrant> CommandGrant::from_user_approval(std::string_view approval_id, CommandSpec spec,
                                                      Instant expires_at) {
    return GrantAccess::make(approval_id, std::move(spec), expires_at, false);
}

Outcome<CommandGrant> CommandGrant::with_stdin_approval(std::string_view approval_id, CommandSpec spec,
                                                       Instant expires_at, bool stdin_approved) {
    return GrantAccess::make(approval_id, std::move(spec), expires_at, stdin_approved);
}

Outcome<CommandResult> execute(CommandGrant grant, std::string_view approval_id, CommandSpec spec,
                               const CancelFlag& cancel) {
    CancelPredicate is_cancelled = [flag = cancel] { return flag && flag->load(); };
    Instant expires_at = grant.expires_at();
    auto granted = GrantAccess::verify(grant, false, approval_id, std::move(spec), is_cancelled);
    if (!granted) return std::unexpected(granted.error());
    return execute_spec(std::move(*granted), expires_at, is_cancelled, std::nullopt, std::nullopt);
}

Outcome<CommandResult> execute_with_input(CommandGrant grant, std::string_view approval_id,
                                          CommandSpec spec, CancelPredicate is_cancelled,
                                          std::optional<Receiver<InputRequest>> input,
                                          std::optional<OutputMirror> mirror) {
    Instant expires_at = grant.expires_at();
    auto granted = GrantAccess::verify(grant, input.has_value(), approval_id, std::move(spec), is_cancelled);
    if (!granted) return std::unexpected(granted.error());
    return execute_spec(std::move(*granted), expires_at, is_cancelled, std::move(input), std::move(mirror));
}

Outcome<CommandResult> execute_spec(CommandSpec spec, Instant expires_at, const CancelPredicate& is_cancelled,
                                    std::optional<Receiver<InputRequest>> input,
                                    std::optional<OutputMirror> mirror) {
    if (is_cancelled()) return std::unexpected(CommandError::cancelled());
    if (!(base::mono_now() < expires_at)) return std::unexpected(CommandError::expired_grant());
    ignore_broken_pipe_once();

    // Every descriptor is created close-on-exec; the child gets only the three
    // that are placed on 0, 1 and 2, and closes anything above (descriptors
    // other threads may have opened without the flag). It leads a new process
    // group, with an empty signal mask and every signal at its default action
    // (SIGPIPE above all, which the application itself ignores), contained
    // (see ChildGuard).
    platform::process::Spawn request;
    request.program = spec.program;
    request.argv.reserve(spec.args.size() + 1);
    request.argv.push_back(spec.program.native());
    for (const auto& a : spec.args) request.argv.push_back(a);
    std::vector<std::string> env;
    env.reserve(spec.env.size());
    for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
    request.env = std::move(env);
    request.cwd = spec.cwd;
    request.in = input ? platform::process::Stdio::pipe : platform::process::Stdio::null;
    request.out = platform::process::Stdio::pipe;
    request.err = platform::process::Stdio::pipe;
    request.new_group = true;
    request.reset_signals = true;
    request.contain = true;
    auto spawned = platform::process::spawn(request);
    if (!spawned) return std::unexpected(CommandError::io(spawned.error()));

    // From here on the guard kills and reaps the child on every path. Locals
    // below it are destroyed first: pending turn, stdin, stderr, stdout.
    ChildGuard guard(std::move(*spawned));
    platform::process::Child& child = guard.child();
    UniqueFd stdout_pipe = std::move(child.stdout_pipe());
    UniqueFd stderr_pipe = std::move(child.stderr_pipe());
    if (!stdout_pipe || !stderr_pipe) return std::unexpected(CommandError::invalid_spec());
    if (auto r = prepare_pipe(stdout_pipe.get()); !r) return std::unexpected(r.error());
    if (auto r = prepare_pipe(stderr_pipe.get()); !r) return std::unexpected(r.error());
    UniqueFd stdin_pipe = std::move(child.stdin_pipe());
    if (stdin_pipe)
        if (auto r = prepare_pipe(stdin_pipe.get()); !r) return std::unexpected(r.error());
    std::optional<PendingTurn> pending;

    std::optional<CommandStatus> status;
    std::optional<Instant> kill_time;
    std::string out_buf, err_buf;
    bool out_end = false, err_end = false, truncated = false, exited = false, stdin_closed = false;
    int wait_status = 0;
    std::string read_buf(kReadSize, '\0');

    auto stop_group = [&](CommandStatus cause) {
        guard.terminate();
        if (!kill_time) kill_time = base::mono_now();
        status = cause;
    };

    // Reads one chunk from a pipe; an error other than would-block or
    // interrupted ends the run.
    auto read_pipe = [&](UniqueFd& fd, bool& at_end, std::string& buffer,
                         bool is_stdout) -> Outcome<void> {
        if (at_end) return {};
        std::memset(read_buf.data(), 0, read_buf.size());
        ssize_t n = ::read(fd.get(), read_buf.data(), read_buf.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
            return std::unexpected(CommandError::os(errno));
        }
        if (n == 0) {
            at_end = true;
            return {};
        }
        std::size_t used = out_buf.size() + err_buf.size();
        std::size_t room = spec.max_output_bytes > used ? spec.max_output_bytes - used : 0;
        std::size_t got = static_cast<std::size_t>(n);
        std::size_t keep = std::min(room, got);
        buffer.append(read_buf.data(), keep);
        if (keep > 0 && mirror) {
            auto locked = mirror->output->lock();
            if (!locked) return std::unexpected(CommandError::io("Output observer unavailable"));
            JobOutput& record = **locked;
            if (record.stdout_bytes.size() + record.stderr_bytes.size() + keep > mirror->cap)
                return std::unexpected(CommandError::invalid_spec());
            (is_stdout ? record.stdout_bytes : record.stderr_bytes).append(read_buf.data(), keep);
        }
        if (room < got) {
            truncated = true;
            if (!status || *status == CommandStatus::Completed || *status == CommandStatus::Failed)
                stop_group(CommandStatus::OutputLimit);
        }
        return {};
    };

    const Instant start = base::mono_now();
    bool first = true;
    for (;;) {
        if (!first) std::this_thread::sleep_for(kPollPause);
        first = false;

        if (!status) {
            if (is_cancelled())
                stop_group(CommandStatus::Cancelled);
            else if (base::mono_now() - start >= spec.timeout)
                stop_group(CommandStatus::TimedOut);
            else if (!(base::mono_now() < expires_at))
                stop_group(CommandStatus::TimedOut);
        }

        if (input) {
            if (!pending) {
                if (auto request = input->try_recv()) pending = PendingTurn{std::move(*request), 0};
            }
            service_pending_input(stdin_pipe, stdin_closed, pending, status.has_value() || is_cancelled());
        }

        if (auto r = read_pipe(stdout_pipe, out_end, out_buf, true); !r) return std::unexpected(r.error());
        if (auto r = read_pipe(stderr_pipe, err_end, err_buf, false); !r) return std::unexpected(r.error());

        if (!exited) {
            auto waited = child.try_wait();
            if (!waited) return std::unexpected(CommandError::io(waited.error()));
            if (*waited) {
                int ws = **waited;
                guard.mark_reaped();
                wait_status = ws;
                exited = true;
                if (!status) status = ws == 0 ? CommandStatus::Completed : CommandStatus::Failed;
                if (!kill_time) kill_time = base::mono_now();
            }
        }

        bool close_drain = false;
        if (exited) {
            if (out_end && err_end) break;
            close_drain = drain_window_over(*kill_time);
        } else {
            close_drain = kill_time && drain_window_over(*kill_time);
        }
        if (!close_drain) continue;

        if (!(out_end && err_end)) {
            if (status == CommandStatus::Completed || status == CommandStatus::Failed)
                status = CommandStatus::CleanupIncomplete;
            truncated = true;
        }
        if (!exited) {
            guard.terminate();
            auto waited = child.wait();
            if (!waited) return std::unexpected(CommandError::io(waited.error()));
            guard.mark_reaped();
            wait_status = *waited;
            exited = true;
        }
        break;
    }

    CommandResult result;
    result.stdout_bytes = std::move(out_buf);
    result.stderr_bytes = std::move(err_buf);
    if (WIFEXITED(wait_status)) result.exit_code = WEXITSTATUS(wait_status);
    result.output_truncated = truncated;
    result.status = status.value_or(CommandStatus::Failed);
    return result;
}

CommandSpec system_probe_spec(std::filesystem::path program, std::vector<std::string> args) {
    CommandSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.cwd = "/";
    spec.timeout = kProbeTimeout;
    spec.env = {{"LANG", "C"}, {"LC_ALL", "C"}};
    spec.max_output_bytes = kProbeOutputBytes;
    return spec;
}

Outcome<CommandResult> execute_system_probe(const std::function<Outcome<CommandSpec>()>& probe_spec,
                                            Instant deadline, const CancelFlag& cancel) {
    if ((cancel && cancel->load()) || native_shutdown::admission_blocked())
        return std::unexpected(CommandError::cancelled());
    if (!(base::mono_now() < deadline)) return std::unexpected(CommandError::expired_grant());
    auto spec = probe_spec();
    if (!spec) return std::unexpected(spec.error());
    auto normalized = normalize_spec(std::move(*spec));
    if (!normalized) return std::unexpected(normalized.error());
    CancelPredicate is_cancelled = [flag = cancel] {
        return (flag && flag->load()) || native_shutdown::admission_blocked();
    };
    return execute_spec(std::move(*normalized), deadline, is_cancelled, std::nullopt, std::nullopt);
}

}  // namespace native_command
