#pragma once
// A task scope: after one approval, a run may create at most two new text
// files (by the approved names) in its app workspace folder and then read and
// edit exactly those files. Every operation charges its budget before any
// effect and the first failure ends the scope for good; created files and
// edit backups always stay on disk.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/fs/fs.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "features/workspace_files/api/file_write_fd.hpp"

namespace native_task_scope {

inline constexpr std::uint32_t kMaxCalls = 8;
inline constexpr std::uint32_t kMaxCreates = 2;
inline constexpr std::uint32_t kMaxEdits = 2;
inline constexpr std::size_t kFileBytes = 16'384;
inline constexpr std::size_t kTotalBytes = 32'768;
inline constexpr std::size_t kCumulativeBytes = 65'536;

struct HostBinding {
    std::string fields[5];
    bool operator==(const HostBinding& other) const {
        for (int i = 0; i < 5; ++i)
            if (fields[i] != other.fields[i]) return false;
        return true;
    }
    const std::string& owner_tag() const { return fields[0]; }
};

struct PendingScope {
    std::string root;
    std::vector<std::string> names;
    std::string task;
    HostBinding binding;
    std::string nonce;
    file_text::Deadline deadline{};
    ::platform::fs::Fd pinned_root;
};

// Where a run keeps the private recovery notes of its scoped steps (the
// backup paths and the messages of failed operations).
using RecoveryNote = std::function<void(std::string)>;

}  // namespace native_task_scope

namespace native_agent_core {
class NativeRun;
}

namespace native_task_scope {

// The notes of one run record (kept with its own limits there).
RecoveryNote recovery_notes_of(const std::shared_ptr<native_agent_core::NativeRun>& run);

class TaskScope {
public:
    explicit TaskScope(PendingScope pending);

    Status valid(const HostBinding& binding, const file_text::CancelFlag& cancel);
    Result<std::string> read(std::string_view name, const HostBinding& binding, const file_text::CancelFlag& cancel);
    Status create(std::string_view name, std::string content, const HostBinding& binding,
                  const file_text::CancelFlag& cancel);
    // Returns the backup file's path.
    Result<std::string> edit_reporting(std::string_view name, std::string_view old_text, std::string_view new_text,
                                       const HostBinding& binding, const file_text::CancelFlag& cancel,
                                       const RecoveryNote& note);

    bool ended() const { return ended_; }
    void end() { ended_ = true; }
    std::uint32_t calls() const { return calls_; }
    std::size_t cumulative_bytes() const { return cumulative_; }
    const std::vector<std::string>& names() const { return names_; }
    const std::string& root() const { return root_; }
    file_text::Deadline deadline() const { return deadline_; }

private:
    std::size_t enrolled_bytes() const;

    std::string root_;
    std::vector<std::string> names_;
    HostBinding binding_;
    std::vector<native_file_write_fd::platform::RetainedCreatedFile> backups_;
    file_text::Deadline deadline_;
    std::uint32_t calls_ = 0;
    std::uint32_t creates_ = 0;
    std::uint32_t edits_ = 0;
    std::size_t cumulative_ = 0;
    struct Enrolled {
        native_file_write_fd::platform::RetainedCreatedFile file;
        std::size_t size;
    };
    std::map<std::string, Enrolled> enrolled_;
    ::platform::fs::Fd pinned_root_;
    bool ended_ = false;
};

}  // namespace native_task_scope
