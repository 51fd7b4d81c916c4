// Execution of an approved built-in tool call: the approval must still apply
// to the same turn, time window and workspace; then exactly one file or
// command operation runs through the shared primitives.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "features/recoverable_files/api/edit_io.hpp"
#include "features/tools/agent_tools.hpp"
#include "features/tools/process.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "features/workspace_files/api/file_write_fd.hpp"
#include "features/workspace_files/api/read_bytes.hpp"

namespace native_agent_tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNext =
    "Use this sha256 as expected_sha256 for another edit of this file. When the change is done, run the project's "
    "check (tests or build).";
constexpr std::string_view kRestore =
    "Restoring requires a new explicit approval and current-version check; no automatic rollback.";
constexpr std::size_t kMaxBackups = 300;
constexpr unsigned kMaxNameAttempts = 1000;
constexpr std::string_view kStagePrefix = ".tavlinor-edit-";

std::string system_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string lossy_utf8(std::string_view bytes) { return base::utf8::lossy(bytes); }

std::string local_stamp() {
    auto now = base::clock().wall();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char out[48];
    std::snprintf(out, sizeof out, "%s%03d", buf, static_cast<int>(ms));
    return out;
}

Result<Json> execute_read(const fs::path& root, const std::string& turn, Instant deadline, const ReadPage& page,
                          const std::atomic<bool>& cancel) {
    auto session = native_read_bytes::ReadBytesSession::begin(turn, root.string(), deadline);
    if (!session) return base::fail("native read: " + session.error().to_string());
    auto bytes = session->read(turn, "native-only-read", page.path, cancel);
    if (!bytes) return base::fail("native read: " + bytes.error().to_string());
    if (!file_text::valid_utf8(*bytes)) return base::fail("file is not valid UTF-8");
    return page.result(page.path, *bytes);
}

Result<Json> execute_write(const fs::path& root, const std::string& turn, Instant deadline, const WriteOp& op,
                           const std::atomic<bool>& cancel) {
    auto ticket = native_file_write_fd::ApprovedCreateFd::from_host_approval(root.string(), op.path, op.content, turn,
                                                                            deadline, true);
    if (!ticket) return base::fail("native create: " + ticket.error().to_string());
    auto created = native_file_write_fd::platform::create(std::move(*ticket), turn, cancel);
    if (!created) return base::fail("native create failed (never overwrite/fallback): " + created.error().to_string());
    return Json{{"tool", "write"},
                {"path", created->path},
                {"bytes_written", created->bytes},
                {"created", true},
                {"directory_synced", created->directory_synced}};
}

Result<Json> execute_edit(const fs::path& root, const std::string& turn, Instant deadline, const EditOp& op,
                          const std::optional<fs::path>& backup_folder, const std::atomic<bool>& cancel) {
    const fs::path target = root / op.path;
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) return base::fail(system_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_dev) != op.device ||
        static_cast<std::uint64_t>(st.st_ino) != op.inode)
        return base::fail("edit file identity changed after approval preview");
    const std::string hash = sha256(op.replacement);
    auto ticket = native_edit_io::cooperative::ApprovedEdit::from_host_approval(root.string(), op.path, op.original,
                                                                               op.replacement, turn, deadline, true);
    if (!ticket) return base::fail("edit approval/version rejected: " + ticket.error().to_string());
    auto published = native_edit_io::cooperative::publish(std::move(*ticket), turn, cancel);
    if (!published)
        return base::fail(
            "native edit failed; do not automatically retry or delete retained backup artifacts: " +
            published.error().to_string());
    if (backup_folder) {
        if (auto moved = move_backup(root, published->relative_path, published->original_copy, *backup_folder)) {
            return Json{{"tool", "edit"},          {"path", published->relative_path},
                        {"edited", true},          {"sha256", hash},
                        {"backup_path", moved->string()}, {"backup_retained", true},
                        {"next", kNext}};
        }
    }
    return Json{{"tool", "edit"},
                {"path", published->relative_path},
                {"edited", true},
                {"sha256", hash},
                {"backup_path", (root / published->original_copy).string()},
                {"backup_relative_path", published->original_copy},
                {"backup_retained", true},
                {"directory_synced", published->directory_synced},
                {"parent_device", published->folder_device},
                {"parent_inode", published->folder_inode},
                {"restore", kRestore}};
}

Result<Json> execute_command(const std::string& turn, Instant deadline, const CommandOp& op, const CancelFlag& cancel) {
    const auto start = base::mono_now();
    const std::string cwd = op.spec.cwd.string();
    auto grant = native_command::CommandGrant::from_user_approval(turn, op.spec, deadline);
    if (!grant) return base::fail("native command grant: " + grant.error().diagnostic());
    auto flag = cancel ? cancel : native_command::new_cancel_flag();
    auto result = native_command::execute(std::move(*grant), turn, op.spec, flag);
    if (!result) return base::fail("native command: " + result.error().diagnostic());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::mono_now() - start).count();
    return Json{{"tool", "command"},
                {"ok", result->status == native_command::CommandStatus::Completed},
                {"status", std::string(native_command::status_text(result->status))},
                {"exit_code", result->exit_code ? Json(*result->exit_code) : Json(nullptr)},
                {"cwd", cwd},
                {"elapsedMs", elapsed},
                {"stdout", lossy_utf8(result->stdout_bytes)},
                {"stderr", lossy_utf8(result->stderr_bytes)},
                {"output_truncated", result->output_truncated}};
}

}  // namespace

std::optional<fs::path> move_backup(const fs::path& root, std::string_view edited_path,
                                    std::string_view backup_relative_path, const fs::path& backup_folder) {
    std::error_code ec;
    fs::create_directories(backup_folder, ec);
    if (ec) return std::nullopt;
    fs::permissions(backup_folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::nullopt;
    const fs::path relative(backup_relative_path);
    if (!relative.has_parent_path()) return std::nullopt;
    const fs::path staging = root / relative.parent_path();
    const std::string staging_name = lossy_utf8(staging.filename().string());
    if (staging_name.size() <= 14 || !staging_name.starts_with(kStagePrefix)) return std::nullopt;

    std::string flattened = lossy_utf8(edited_path);
    for (std::string_view sep : {"/", "\\"}) {
        for (auto pos = flattened.find(sep); pos != std::string::npos; pos = flattened.find(sep, pos + 2))
            flattened.replace(pos, 1, "__");
    }
    // The stamp has millisecond resolution, so two edits in one millisecond
    // share it: the name is claimed with O_EXCL and a counter suffix picks
    // the next free one, so no backup replaces another.
    std::string content;
    {
        std::ifstream in(root / relative, std::ios::binary);
        if (!in) return std::nullopt;
        content.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) return std::nullopt;
    }
    const std::string stem = local_stamp() + "-" + flattened;
    fs::path destination;
    int fd = -1;
    for (unsigned n = 0; n < kMaxNameAttempts && fd < 0; ++n) {
        destination = backup_folder / (stem + (n == 0 ? std::string() : "-" + std::to_string(n)) + ".orig");
        fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::nullopt;
    }
    if (fd < 0) return std::nullopt;
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t w = ::write(fd, content.data() + written, content.size() - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<std::size_t>(w);
    }
    const bool complete = written == content.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete) {
        fs::remove(destination, ec);
        return std::nullopt;
    }
    fs::remove(root / relative, ec);
    if (ec) return std::nullopt;
    if (!fs::remove(staging, ec) || ec) return std::nullopt;

    std::vector<fs::path> entries;
    fs::directory_iterator it(backup_folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    if (entries.size() > kMaxBackups) {
        for (std::size_t i = 0; i < entries.size() - kMaxBackups; ++i) {
            std::error_code ignored;
            fs::remove_all(entries[i], ignored);
        }
    }
    return destination;
}

Result<Json> PreparedNativeTool::execute_with_jobs(std::string_view host_turn, const CancelFlag& cancel,
                                                   process::RunJobs* jobs) && {
    PreparedNativeTool self = std::move(*this);  // consumed whatever the outcome
    if (host_turn != self.host_turn_) return base::fail("wrong host turn");
    if (base::mono_now() >= self.deadline_) return base::fail("tool approval expired");
    if (cancel && cancel->load()) return base::fail("cancelled");
    TRY(check_root(self.root_));
    struct stat st{};
    if (::stat(self.root_.c_str(), &st) != 0) return base::fail(system_text(errno));
    if (static_cast<std::int64_t>(st.st_dev) != self.root_device_ ||
        static_cast<std::uint64_t>(st.st_ino) != self.root_inode_)
        return base::fail("workspace identity changed");

    static const std::atomic<bool> kNever{false};
    const std::atomic<bool>& flag = cancel ? *cancel : kNever;
    const std::string& turn = self.host_turn_;

    if (auto* page = std::get_if<ReadPage>(&self.operation_)) return execute_read(self.root_, turn, self.deadline_, *page, flag);
    if (auto* write = std::get_if<WriteOp>(&self.operation_)) return execute_write(self.root_, turn, self.deadline_, *write, flag);
    if (auto* edit = std::get_if<EditOp>(&self.operation_))
        return execute_edit(self.root_, turn, self.deadline_, *edit, self.backup_folder_, flag);
    if (auto* command = std::get_if<CommandOp>(&self.operation_)) return execute_command(turn, self.deadline_, *command, cancel);
    if (auto* start = std::get_if<ProcessStartOp>(&self.operation_)) {
        if (!jobs) return base::fail("Background commands require a host run-owned registry");
        auto grant = native_command::CommandGrant::with_stdin_approval(turn, start->spec, self.deadline_, start->stdin_enabled);
        if (!grant) return base::fail("native command grant: " + grant.error().diagnostic());
        return jobs->start_with_input(turn, std::move(*grant), start->spec, cancel, start->stdin_enabled);
    }
    if (auto* write = std::get_if<ProcessWriteOp>(&self.operation_)) {
        if (!jobs) return base::fail("No host job registry");
        return jobs->write_input(turn, write->job_id, write->data, write->eof, cancel);
    }
    auto& inspect = std::get<ProcessInspectOp>(self.operation_);
    if (!jobs) return base::fail("Process operations require a host run-owned registry");
    if (inspect.stream)
        return jobs->inspect_page(turn, inspect.job_id, *inspect.stream, inspect.offset, inspect.max_bytes, cancel);
    return jobs->inspect(turn, inspect.job_id, inspect.action, cancel);
}

}  // namespace native_agent_tools
