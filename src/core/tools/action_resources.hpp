#pragma once
// Leases on what an approved action touches (files, directories, the desktop
// foreground, the user's browser tabs). Two actions whose resources overlap
// never run at the same time: a later one waits, in arrival order among the
// requests it conflicts with, until the other releases, its run is cancelled,
// the application quits or its deadline passes. The empty scope takes no
// lease; an action whose resources are unknown takes the catch-all scope,
// which conflicts with everything but the empty scope.
//
//   auto scope = Scope::file(project / "src/main.cpp");
//   auto lease = TRY(native_action_resources::acquire(scope, cancel, deadline));
//   ... the effect ...   // dropping the lease releases it

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace native_action_resources {

inline constexpr std::string_view kUnavailable = "Tool resources unavailable";
inline constexpr std::string_view kTicketsExhausted = "Tool resource tickets exhausted";
inline constexpr std::string_view kTicketMissing = "Tool resource ticket missing";
inline constexpr std::string_view kStopped = "Tool stopped while waiting for its resource; no action ran";

struct FilePath { std::string key; bool operator==(const FilePath&) const = default; };
struct DirectoryPath { std::string key; bool operator==(const DirectoryPath&) const = default; };
struct FileIdentity {
    std::uint32_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
struct DesktopForeground { bool operator==(const DesktopForeground&) const = default; };
struct BrowserCurrentTab { bool operator==(const BrowserCurrentTab&) const = default; };
struct BrowserTab { std::int64_t id = 0; bool operator==(const BrowserTab&) const = default; };

using Resource = std::variant<FilePath, DirectoryPath, FileIdentity, DesktopForeground, BrowserCurrentTab, BrowserTab>;

// A path as a comparison key: its text, lower-cased.
std::string path_key(const std::filesystem::path& path);

class Scope {
public:
    static Scope empty();
    static Scope catch_all();
    static Scope of(std::vector<Resource> resources);
    // The file under its canonical parent, plus its identity when it exists.
    static Scope file(const std::filesystem::path& path);
    static Scope directory(const std::filesystem::path& path);

    // The union: catch-all wins, empty yields the other side, lists are joined.
    Scope and_(const Scope& other) const;
    bool conflicts(const Scope& other) const;

    bool is_empty() const { return kind_ == Kind::empty; }
    bool is_catch_all() const { return kind_ == Kind::catch_all; }
    const std::vector<Resource>& resources() const { return resources_; }

private:
    enum class Kind { empty, list, catch_all };
    Kind kind_ = Kind::empty;
    std::vector<Resource> resources_;
};

bool resources_conflict(const Resource& a, const Resource& b);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Deadline = std::chrono::steady_clock::time_point;

class Lease {
public:
    Lease() = default;  // the empty lease
    Lease(Lease&& other) noexcept : ticket_(std::exchange(other.ticket_, 0)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    bool holds_ticket() const { return ticket_ != 0; }

private:
    friend Result<Lease> acquire(const Scope&, const CancelFlag&, Deadline);
    explicit Lease(std::uint64_t ticket) : ticket_(ticket) {}
    void release();
    std::uint64_t ticket_ = 0;
};

// Blocks while it waits (re-checking the cancel flag, a pending quit and the
// deadline every 50 ms); run it on a blocking thread. A null cancel flag is
// never raised.
Result<Lease> acquire(const Scope& scope, const CancelFlag& cancel, Deadline deadline);

namespace test_hooks {
void poison();                       // a holder died with the lock held
void reset();                        // a fresh gate
void set_next_ticket(std::uint64_t next);  // to reach the counter's maximum
std::size_t held_count();
std::size_t waiting_count();
}  // namespace test_hooks

}  // namespace native_action_resources
