#pragma once
// The five tools built into the registry itself: "read", "write", "edit",
// "command" and "process". All work inside one folder, the native workspace.
// A call is first prepared into a PreparedNativeTool (argument checks, the
// approval object the user sees; for edits the exact new bytes) without
// writing, creating or starting anything; after approval it is executed once.
//
//   auto prepared = TRY(prepare_native_tool_with_read_budget(root, run_id, "edit", args, 512));
//   show(prepared.approval_summary());
//   auto result = std::move(prepared).execute_with_jobs(run_id, cancel, &jobs);

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/command/api/command.hpp"
#include "core/tools/action_resources.hpp"

namespace native_agent_tools {

using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint64_t kMaxReadFileBytes = 716'800;  // also the edit bound
inline constexpr std::uint64_t kMaxCreateBytes = 65'536;
inline constexpr std::uint64_t kMaxEditText = 65'536;
inline constexpr std::uint64_t kMaxReadOffset = 65'537;
inline constexpr std::uint64_t kMaxReadLimit = 200;
inline constexpr std::chrono::seconds kApprovalWindow{300};

// SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string sha256(std::string_view bytes);

// One page request of "read".
struct ReadPage {
    std::string path;
    std::uint64_t offset = 1;
    std::uint64_t limit = kMaxReadOffset;
    bool paged = false;
    std::optional<std::string> expected_sha256;
    std::optional<std::uint64_t> page_budget;

    // Returns the page and its approval object.
    static Result<std::pair<ReadPage, Json>> parse(const Json& args, const std::string& root,
                                                   std::optional<std::uint64_t> budget);
    // The read result for the complete text of the file (valid UTF-8).
    Result<Json> result(std::string_view path, std::string_view text) const;
};

// Bytes `text` takes as a compact JSON string literal, quotes included.
std::uint64_t encoded_size(std::string_view text);

struct WriteOp {
    std::string path;
    std::string content;
};
struct EditOp {
    std::string path;
    std::string original;
    std::string replacement;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
};
struct CommandOp {
    native_command::CommandSpec spec;
};
struct ProcessStartOp {
    native_command::CommandSpec spec;
    bool stdin_enabled = false;
};
struct ProcessWriteOp {
    std::string job_id;
    std::string data;
    bool eof = false;
};
struct ProcessInspectOp {
    std::string job_id;
    std::string action;  // "poll", "status" or "cancel"
    std::optional<std::string> stream;
    std::uint64_t offset = 0;
    std::uint64_t max_bytes = 0;
};
using Operation = std::variant<ReadPage, WriteOp, EditOp, CommandOp, ProcessStartOp, ProcessWriteOp, ProcessInspectOp>;

namespace process {
class RunJobs;
}

class PreparedNativeTool {
public:
    const std::filesystem::path& root() const { return root_; }
    const std::string& host_turn() const { return host_turn_; }
    const std::optional<std::filesystem::path>& backup_folder() const { return backup_folder_; }
    // The prepare router sets this when the run has a base folder for code backups.
    void set_backup_folder(std::filesystem::path folder) { backup_folder_ = std::move(folder); }
    const Operation& operation() const { return operation_; }
    Instant deadline() const { return deadline_; }
    std::int64_t root_device() const { return root_device_; }
    std::uint64_t root_inode() const { return root_inode_; }

    Json approval_summary() const { return approval_; }
    native_action_resources::Scope resources() const;

    // Executes once; the record is consumed whatever the outcome.
    Result<Json> execute_with_jobs(std::string_view host_turn, const CancelFlag& cancel,
                                   process::RunJobs* jobs) &&;

private:
    friend Result<PreparedNativeTool> prepare_native_tool_with_read_budget(const std::filesystem::path&,
                                                                         std::string_view, std::string_view,
                                                                         const Json&, std::optional<std::uint64_t>);
    PreparedNativeTool() = default;

    std::filesystem::path root_;
    std::string host_turn_;
    std::optional<std::filesystem::path> backup_folder_;
    Operation operation_;
    Instant deadline_{};
    Json approval_;
    std::int64_t root_device_ = 0;
    std::uint64_t root_inode_ = 0;
};

Result<PreparedNativeTool> prepare_native_tool_with_read_budget(const std::filesystem::path& root,
                                                                std::string_view host_turn, std::string_view tool,
                                                                const Json& args,
                                                                std::optional<std::uint64_t> read_budget);

// The workspace folder check: a directory (not through a final link), owned
// by the effective user, not writable by group or others.
Status check_root(const std::filesystem::path& folder);
// The exact key-set check.
Status shape(const Json& args, const std::vector<std::string_view>& keys);
// The relative path rule; returns the path as written.
Result<std::string> relative(const Json& value);
// An absent value gives `fallback`; a present one must be an integer >= 1.
Result<std::uint64_t> positive(const Json* value, std::uint64_t fallback);

// ---- change plans of "edit" and hash-guarded "write" ----

struct SingleExactReplace { std::string old_text, new_text; };
struct ReplaceAll { std::string old_text, new_text; };
struct WholeFileRewrite { std::string content; };
using Change = std::variant<SingleExactReplace, ReplaceAll, WholeFileRewrite>;

Result<std::string> apply(const Change& change, std::string_view scope, std::string_view current);
Json describe(const Change& change, std::string_view current);
// The two preview sides of a change.
std::pair<std::string, std::string> excerpt(std::string_view current, std::string_view next);
// Plans the edit against the file as it is now: the Edit operation and its approval object.
Result<std::pair<EditOp, Json>> change(const std::filesystem::path& root, std::string_view host_turn,
                                       const std::string& path, const Json& expected_sha256, const Change& change);

// ---- "command" and "process" ----

Result<std::pair<Operation, Json>> parse_command(const Json& args, const std::filesystem::path& root);
Result<std::pair<Operation, Json>> parse_process(const Json& args, std::optional<std::uint64_t> read_budget);
// The child environment of a command (HOME from the application's own).
std::map<std::string, std::string> command_environment();

// ---- execution helpers ----

// Moves the staged backup of an edit into the backup folder; nothing on failure.
std::optional<std::filesystem::path> move_backup(const std::filesystem::path& root, std::string_view edited_path,
                                                 std::string_view backup_relative_path,
                                                 const std::filesystem::path& backup_folder);

}  // namespace native_agent_tools
