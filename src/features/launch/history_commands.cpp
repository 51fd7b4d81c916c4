// The chat history commands of the main window: the listing (with each run's
// agent-team chat and snapshot token), forgetting a chat's last message so it
// can be edited and sent again, and deleting the whole history. The history
// store and the agent-team store own their files; these bodies decide which
// of their operations run, in which order and under which locks.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/history/api/agent_history.hpp"
#include "features/history/api/history_export.hpp"
#include "features/history/api/history_store.hpp"
#include "features/launch/api/history_commands.hpp"
#include "features/team/api/agents.hpp"

namespace native_agent {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidRun = "Invalid run";
constexpr std::string_view kParallelUnavailable = "Parallel chat slots unavailable";
constexpr std::string_view kStillReplying = "This chat still has a running reply; stop it first.";
constexpr std::string_view kNoLongerInHistory = "That message is no longer in the history.";
constexpr std::string_view kOnlyLast = "Only the last message can be edited.";
constexpr std::string_view kCannotReadHistory = "Cannot read chat history";
constexpr std::string_view kCannotDeleteFile = "Cannot delete chat history file: ";
constexpr std::string_view kCannotInspectArchive = "Cannot inspect archived chat history: ";
constexpr std::string_view kCannotDeleteArchive = "Cannot delete archived chat history: ";
constexpr std::uint8_t kOwner = 12;  // run launch and ownership

Result<Json> fail(std::string_view text) { return base::fail(std::string(text)); }

// The agent-team identity a run answers for; none for the main chat.
std::optional<std::string> team_agent_of(const RunRef& run) {
    auto team = run->team.get();
    if (!team) return std::nullopt;
    return team->first;
}

}  // namespace

Result<Json> history_listing(const types::StoragePaths& paths) {
    std::optional<std::string> live_id;
    {
        auto guard = ACTIVE.lock();
        if (!guard) return fail(kRegistryUnavailable);
        const auto& slot = guard->get();
        if (slot && *slot && !(*slot)->finished.load()) live_id = (*slot)->id;
    }
    Json history = TRY(native_agent_history::read(paths.root, live_id));
    std::map<std::string, std::string> agent_of_run;
    for (auto& [run_id, agent_id] : native_agents::agents_with_history(paths.root)) agent_of_run[run_id] = agent_id;
    auto runs = history.find("runs");
    if (runs != history.end() && runs->is_array()) {
        for (auto& run : *runs) {
            auto id = run.is_object() ? run.find("runId") : run.end();
            if (!run.is_object() || id == run.end() || !id->is_string()) continue;
            auto owner = agent_of_run.find(id->get<std::string>());
            if (owner != agent_of_run.end()) run["agentId"] = owner->second;
        }
    }
    TRY(native_history_export::with_snapshot_tokens(history));
    return history;
}

Result<Json> forget_last_message(std::string_view run_id) {
    if (!base::canonical_uuid(run_id)) return fail(kInvalidRun);
    auto paths = TRY(support::state::storage_paths());
    // Both slot locks stay held to the end: no run of this chat can start
    // while its last message is being removed.
    auto active = ACTIVE.lock();
    if (!active) return fail(kRegistryUnavailable);
    auto auxiliary = AUXILIARY_CHATS.lock();
    if (!auxiliary) return fail(kParallelUnavailable);

    const std::optional<std::string> owner = native_agents::run_owner(paths.root, run_id);
    auto replying = [&owner](const RunRef& run) {
        return run && !run->finished.load() && team_agent_of(run) == owner;
    };
    bool busy = active->get() && replying(*active->get());
    for (const auto& run : auxiliary->get()) busy = busy || replying(run);
    if (busy) return fail(kStillReplying);

    Json history = TRY(native_agent_history::read(paths.root, std::nullopt));
    Json runs = history.contains("runs") && history["runs"].is_array() ? history["runs"] : Json::array();
    const Json* found = nullptr;
    for (const auto& run : runs) {
        if (run.is_object() && run.value("runId", Json()) == Json(std::string(run_id))) {
            found = &run;
            break;
        }
    }
    if (!found) return fail(kNoLongerInHistory);
    for (const auto& run : runs)
        if (run.is_object() && run.value("previousRunId", Json()) == Json(std::string(run_id))) return fail(kOnlyLast);
    const Json previous = found->value("previousRunId", Json());
    TRY(native_agent_history::forget(paths.root, run_id));
    native_agents::forget_run(paths.root, run_id);
    return Json{{"previousRunId", previous.is_string() ? previous : Json(nullptr)}};
}

namespace {

// The run key of a deleted event file: its first 36 bytes when the name is
// longer and byte 36 begins a character, else the whole name.
std::string run_key(const std::string& name) {
    if (name.size() > 36 && (static_cast<unsigned char>(name[36]) & 0xC0) != 0x80) return name.substr(0, 36);
    return name;
}

// Deletes the event files of the history folder; the run keys it removed.
Status delete_event_files(const std::filesystem::path& folder, std::set<std::string>& keys) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) return base::ok();
        return base::fail(std::string(kCannotReadHistory) + ": " + base::last_os_error());
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    const int dir_fd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return base::fail(std::string(kCannotReadHistory));
            return base::ok();
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!base::utf8::valid(name) || !name.ends_with(".json")) continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0)
            return base::fail(std::string(kCannotDeleteFile) + base::last_os_error());
        keys.insert(run_key(name));
    }
}

Status delete_archive(const std::filesystem::path& hidden) {
    struct stat st {};
    if (::lstat(hidden.c_str(), &st) != 0) {
        if (errno == ENOENT) return base::ok();
        return base::fail(std::string(kCannotInspectArchive) + base::last_os_error());
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        std::filesystem::remove_all(hidden, ec);  // links inside are removed, never followed
    } else {
        std::filesystem::remove(hidden, ec);
    }
    if (ec) return base::fail(std::string(kCannotDeleteArchive) + base::os_error_text(ec.value()));
    return base::ok();
}

}  // namespace

Result<Json> delete_all_history() {
    // Withdraws the history-memory consent first, even when it then refuses;
    // SETTINGS_BUSY keeps every run start out until this returns.
    auto settings = TRY(begin_settings());
    auto paths = TRY(support::state::storage_paths());
    std::set<std::string> keys;
    TRY(delete_event_files(paths.root / native_agent_history::kFolder, keys));
    TRY(delete_archive(paths.root / native_agent_history::kHiddenFolder));
    const std::size_t introductions = TRY(native_agents::clear_introductions(paths.root));
    return Json{{"removedCount", keys.size() + introductions}};
}

namespace {

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_agent_history", ipc::Form::sync, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call&) -> Result<Json> {
                      auto paths = TRY(support::state::storage_paths());
                      return history_listing(paths);
                  }});
    commands.add({"native_agent_forget_run", ipc::Form::sync, kOwner, main_page,
                  ipc::Params::record<ipc::requests::RunId>(),
                  [](ipc::Call& call) { return forget_last_message(call.request().at("runId").get<std::string>()); }});
    commands.add({"native_agent_delete_history", ipc::Form::sync, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call&) { return delete_all_history(); }});
});

}  // namespace

}  // namespace native_agent
