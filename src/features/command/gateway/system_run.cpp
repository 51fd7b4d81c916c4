#include "features/command/gateway/system_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace gateway::system_run {

namespace {

namespace json = base::json;
using native_command::CommandStatus;

std::string now_text() { return base::rfc3339_utc(base::wall_now()); }

Result<std::filesystem::path> current_dir() {
    std::string buf(4096, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return base::fail(base::last_os_error());
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return std::filesystem::path(buf);
}

// The application's own environment, then the request's entries over it.
Result<std::map<std::string, std::string>> build_env(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // A name may itself start with "=", as on some systems; the value
        // begins after the first "=" past the name's first byte.
        auto eq = text.size() > 1 ? text.find('=', 1) : std::string_view::npos;
        if (eq == std::string_view::npos) continue;
        std::string_view name = text.substr(0, eq), value = text.substr(eq + 1);
        if (!base::utf8::valid(name)) return base::fail(std::string(kNonUnicodeKey));
        if (!base::utf8::valid(value)) return base::fail(std::string(kNonUnicodeValue));
        env.insert_or_assign(std::string(name), std::string(value));
    }
    for (const auto& [name, value] : overrides) env.insert_or_assign(name, value);
    return env;
}

Result<std::filesystem::path> resolve_cwd(const std::optional<std::string>& requested) {
    std::optional<std::string_view> wanted;
    if (requested) {
        auto trimmed = base::text::trim(*requested);
        if (!trimmed.empty()) wanted = trimmed;
    }
    // Read on every run, also when an absolute folder was asked for.
    auto cwd = current_dir();
    if (!cwd) return base::fail(std::string(kCwdFailed) + cwd.error());
    std::filesystem::path dir = wanted ? std::filesystem::path(*wanted) : *cwd;
    if (dir.is_relative()) {
        auto again = TRY(current_dir());
        dir = again / dir;
    }
    return dir;
}

}  // namespace

std::string_view status_word(CommandStatus status) {
    switch (status) {
        case CommandStatus::Completed: return "completed";
        case CommandStatus::Failed: return "failed";
        case CommandStatus::Cancelled: return "cancelled";
        case CommandStatus::TimedOut: return "timed_out";
        case CommandStatus::OutputLimit: return "output_limited";
        case CommandStatus::CleanupIncomplete: return "cleanup_incomplete";
    }
    return "failed";
}

std::uint64_t timeout_for(std::optional<std::uint64_t> requested) {
    std::uint64_t seconds = requested.value_or(kDefaultTimeoutSeconds);
    if (seconds == 0) return 1;
    return std::min(seconds, kMaxTimeoutSeconds);
}

std::string_view detail_for(std::string_view word) {
    if (word == "completed") return "System shell command completed.";
    if (word == "timed_out") return "System shell command timed out.";
    if (word == "cancelled") return "Cancellation requested; previous effects are not undone.";
    return "System shell command failed.";
}

Result<types::SystemRunRecord> execute_system_run_at(
    const std::filesystem::path& store_file, std::string_view command, std::optional<std::string> cwd,
    const std::map<std::string, std::string>& env, std::optional<std::uint64_t> timeout_seconds,
    const native_command::CancelFlag& cancel) {
    std::string trimmed(base::text::trim(command));
    if (trimmed.empty()) return base::fail(std::string(kEmptyCommand));
    auto child_env = TRY(build_env(env));
    auto dir = TRY(resolve_cwd(cwd));

    std::uint64_t seconds = timeout_for(timeout_seconds);

    native_command::CommandSpec spec;
    spec.program = kShell;
    spec.args = {"-lc", trimmed};
    spec.cwd = dir;
    spec.env = std::move(child_env);
    spec.timeout = std::chrono::seconds(seconds);
    spec.max_output_bytes = native_command::kMaxOutputBytes;

    std::string approval_id = "direct-system-run-" + base::uuid_v4();
    auto expires_at = base::mono_now() + std::chrono::seconds(seconds) + std::chrono::seconds(10);
    auto grant = native_command::CommandGrant::from_user_approval(approval_id, spec, expires_at);
    if (!grant) return base::fail(std::string(kInvalidSubmission) + grant.error().diagnostic());

    std::string started_at = now_text();
    auto outcome = native_command::execute(std::move(*grant), approval_id, spec, cancel);
    if (!outcome)
        return base::fail(std::string(kNoRecordPrefix) + outcome.error().diagnostic() +
                          std::string(kNoRecordSuffix));

    types::SystemRunRecord record;
    record.id = "system-run-" + base::uuid_v4();
    record.command = trimmed;
    record.cwd = dir.string();
    record.status = std::string(status_word(outcome->status));
    record.stdout_text = base::utf8::lossy(outcome->stdout_bytes);
    record.stderr_text = base::utf8::lossy(outcome->stderr_bytes);
    record.exit_code = outcome->exit_code;
    record.started_at = std::move(started_at);
    record.finished_at = now_text();

    if (auto stored = record_run(store_file, record); !stored)
        return base::fail(std::string(kRecordFailedPrefix) + stored.error() + std::string(kRecordFailedSuffix));
    return record;
}

Result<SystemRunStore> load_store_file(const std::filesystem::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return SystemRunStore{};
    auto bytes = base::read_file(file, std::numeric_limits<std::size_t>::max());
    if (!bytes) return base::fail(std::string(kReadFailed) + file.string() + ": " + bytes.error());
    auto store = json::from_text<SystemRunStore>(*bytes);
    if (!store) return base::fail(std::string(kParseFailed) + store.error());
    return store;
}

Status record_run(const std::filesystem::path& file, types::SystemRunRecord record) {
    SystemRunStore store = TRY(load_store_file(file));
    store.runs.insert(store.runs.begin(), std::move(record));
    if (store.runs.size() > kKeptRuns) store.runs.resize(kKeptRuns);
    store.updated_at = now_text();
    std::string text = json::to_pretty(store);
    base::AtomicWriteOptions options;
    options.mode = 0600;
    options.exact_mode = true;
    if (auto written = base::write_atomic(file, text, options); !written)
        return base::fail(std::string(kWriteFailed) + file.string() + ": " + written.error());
    return base::ok();
}

Result<std::vector<types::SystemRunRecord>> list_system_runs_file(const std::filesystem::path& file,
                                                                  std::size_t limit) {
    SystemRunStore store = TRY(load_store_file(file));
    if (store.runs.size() > limit) store.runs.resize(limit);
    return std::move(store.runs);
}

}  // namespace gateway::system_run
