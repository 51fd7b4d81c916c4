#pragma once
// Approved creation of one new small text file in the user's Documents or
// Downloads folder (or a folder below it that already exists). Preparation
// pins the folder chain by open descriptors and identities; execution
// re-proves the chain before and after every step, creates the file with
// O_EXCL and never replaces, deletes or retries anything. A successful
// creation hands back a receipt that keeps the file open, through which the
// file can later be proven to be still the same object with the same bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "platform/fs/fs.hpp"

namespace native_external_create {

using ::platform::fs::Fd;
using ::platform::fs::ObjectIdentity;

inline constexpr std::size_t kMaxContent = 16'384;
inline constexpr std::size_t kMaxTurn = 128;
inline constexpr std::size_t kMaxPath = 1'024;
inline constexpr std::size_t kMaxSegments = 8;
inline constexpr std::size_t kMaxSegmentUnits = 255;
inline constexpr std::size_t kWriteChunk = 4'096;
inline constexpr std::size_t kReadBackLimit = 16'385;

inline constexpr std::string_view kUncertainPrefix =
    "New file may already exist (possibly empty or partial); no rollback or automatic retry. Inspect the approved "
    "destination before another action. ";

struct Arguments {
    std::string_view folder;
    std::string_view path;
    std::string_view content;
};

// Borrowed from `args`, which must outlive the result.
Result<Arguments> arguments(const nlohmann::json& args);
Status validate_path(std::string_view path);
// "Create cancelled" when the flag is set, else "Create deadline exceeded" once the deadline is reached.
Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline);
Status write_created(int fd, std::string_view content, const file_text::CancelFlag& cancel,
                     file_text::Deadline deadline);
Status verify_content(int fd, std::string_view expected_sha256, std::size_t expected_length);
std::string uncertain(std::string_view message);

namespace platform {

Result<Fd> host(const std::string& host_path);
Result<Fd> dir(int folder, std::string_view name);
Status owned(int fd);
Result<ObjectIdentity> identity(int fd);

struct Retained;

// The pinned destination: the host folder, the existing folders below it,
// their identities, the leaf name and the open folder that will hold the file.
class Scope {
public:
    static Result<Scope> prepare(const std::string& host_path, std::string_view relative);
    static Status absent(const std::string& leaf, int parent);
    static Status verify_leaf(const std::string& leaf, int parent, int file);
    Status verify() const;
    // Creates the file exclusively and writes the content; consumes the scope.
    static Result<Retained> create_retained(Scope scope, std::string_view content,
                                            const file_text::CancelFlag& cancel, file_text::Deadline deadline);

    const std::string& host() const { return host_; }
    const std::vector<std::string>& folders() const { return folders_; }
    const std::vector<ObjectIdentity>& chain() const { return chain_; }
    const std::string& leaf() const { return leaf_; }
    int parent() const { return parent_.get(); }

    Scope(Scope&&) = default;
    Scope& operator=(Scope&&) = default;

private:
    Scope() = default;
    std::string host_;
    std::vector<std::string> folders_;
    std::vector<ObjectIdentity> chain_;
    std::string leaf_;
    Fd parent_;
};

// A created file held open beside its pinned scope.
struct Retained {
    Scope scope;
    Fd file;
    Status verify(std::string_view expected_sha256, std::size_t expected_length) const;
};

}  // namespace platform

class CreatedReceipt {
public:
    Status verify(std::string_view turn, const file_text::CancelFlag& cancel, file_text::Deadline deadline) const;

    const std::string& turn() const { return turn_; }
    const std::string& selected_file() const { return selected_file_; }
    const std::string& sha256() const { return sha256_; }
    std::size_t bytes() const { return bytes_; }

    CreatedReceipt(CreatedReceipt&&) = default;
    CreatedReceipt& operator=(CreatedReceipt&&) = default;

private:
    friend class PreparedCreate;
    CreatedReceipt(platform::Retained retained, std::string turn, std::string selected, std::string sha256,
                   std::size_t bytes)
        : retained_(std::move(retained)), turn_(std::move(turn)), selected_file_(std::move(selected)),
          sha256_(std::move(sha256)), bytes_(bytes) {}
    platform::Retained retained_;
    std::string turn_, selected_file_, sha256_;
    std::size_t bytes_ = 0;
};

class PreparedCreate {
public:
    static Result<PreparedCreate> prepare(const std::string& host_path, std::string_view turn,
                                          const nlohmann::json& args);
    nlohmann::json approval_summary() const;
    // Consumes the record whatever the outcome.
    Result<std::pair<nlohmann::json, CreatedReceipt>> execute_retained(std::string_view turn,
                                                                       const file_text::CancelFlag& cancel,
                                                                       file_text::Deadline deadline) &&;

    const std::string& turn() const { return turn_; }
    const std::string& folder() const { return folder_; }
    const std::string& path() const { return path_; }
    const std::string& content() const { return content_; }
    const std::string& sha256() const { return sha256_; }
    const std::string& selected_file() const { return selected_file_; }

    PreparedCreate(PreparedCreate&&) = default;
    PreparedCreate& operator=(PreparedCreate&&) = default;

private:
    PreparedCreate(platform::Scope scope) : scope_(std::move(scope)) {}
    platform::Scope scope_;
    std::string turn_, folder_, path_, content_, sha256_, selected_file_;
};

}  // namespace native_external_create
