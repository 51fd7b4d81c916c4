#pragma once
// Immutable, approved snapshots of small text files in the user's Documents
// or Downloads folder: the argument and path rules, the descriptor-based
// reader, the prepared read record (whole file or one page bound to the whole
// snapshot's digest), and routine snapshots that a routine run may reuse
// while the file stays exactly as approved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_external_read {

inline constexpr std::size_t kMaxSnapshot = 16'384;

struct Arguments {
    std::string folder;
    std::string path;
};
struct PageRequest {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::string expected_sha256;
};

Result<Arguments> arguments(const nlohmann::json& args);
Result<std::optional<PageRequest>> page_request(const nlohmann::json& args);
Status validate_path(std::string_view path);
Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline);
// Takes over the descriptor and closes it.
Result<std::string> bounded_text(::platform::fs::Fd fd, const file_text::CancelFlag& cancel,
                                 file_text::Deadline deadline);

namespace platform {
Result<::platform::fs::Fd> open(int dir, std::string_view name, bool directory);
Result<::platform::fs::Fd> root(const std::string& folder);
Result<std::string> read(const std::string& host, const std::string& relative, const file_text::CancelFlag& cancel,
                         file_text::Deadline deadline);

struct RoutineRead {
    std::string text;
    std::string root_identity;
    std::string file_fingerprint;
};
Result<RoutineRead> routine_read(const std::string& host, const std::string& relative,
                                 const file_text::CancelFlag& cancel, file_text::Deadline deadline);
}  // namespace platform

class PreparedRead {
public:
    static Result<PreparedRead> prepare(const std::string& host, std::string_view turn, const nlohmann::json& args,
                                        const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    nlohmann::json approval_summary() const;
    Result<nlohmann::json> execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline) &&;

    const std::string& turn() const { return turn_; }
    const std::string& folder() const { return folder_; }
    const std::string& path() const { return path_; }
    const std::string& selected_file() const { return selected_file_; }
    const std::string& text() const { return text_; }
    const std::string& sha256() const { return sha256_; }
    bool page() const { return page_; }

private:
    PreparedRead() = default;
    std::string turn_, folder_, path_, selected_file_, text_, sha256_;
    std::uint64_t offset_ = 0, total_bytes_ = 0;
    bool page_ = false;
};

class RoutineSnapshot {
public:
    static Result<RoutineSnapshot> prepare(const std::string& host, std::string_view turn, const nlohmann::json& args,
                                           const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    Status revalidate(const file_text::CancelFlag& cancel, file_text::Deadline deadline) const;
    bool matches(const RoutineSnapshot& other) const;
    nlohmann::json summary() const;
    nlohmann::json args() const { return args_; }
    const PreparedRead& prepared() const { return read_; }

private:
    RoutineSnapshot(PreparedRead read) : read_(std::move(read)) {}
    PreparedRead read_;
    std::string root_identity_, file_fingerprint_, host_;
    nlohmann::json args_;
};

}  // namespace native_external_read
