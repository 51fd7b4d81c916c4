#include "features/shell/update.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/rfc3339.hpp"
#include "base/runtime.hpp"
#include "base/version.hpp"
#include "platform/process/process.hpp"

namespace native_update {
namespace fs = std::filesystem;
using platform::updater::Update;
using platform::updater::Updater;

// Polls every half second for up to two minutes until the old process is gone,
// then starts the bundle's executable.
const char* const kRelaunchScript =
    "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 240 ]; do sleep 0.5; i=$((i+1)); done; "
    "sleep 0.5; exec \"$2/tavlinor\"";

namespace {

struct Task {
    std::atomic<bool> abort{false};
};

struct Pending {
    Updater updater;
    Update update;
};

struct Slot {
    std::optional<Pending> pending;
    State state;
    std::shared_ptr<Task> task;
};

std::mutex g_mutex;
std::optional<Slot> g_slot;

// Runs `op` on the slot under its lock, filling an empty slot first. A holder
// that failed earlier leaves the slot as it was; it is used all the same.
template <class F>
auto with(F&& op) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_slot) g_slot.emplace();
    return op(*g_slot);
}


void notify(const State& state) {
    if (host().on_change) host().on_change(state);
}

void set_status(const std::string& status, const std::string& detail) {
    State now = with([&](Slot& s) {
        s.state.status = status;
        s.state.detail = detail;
        return s.state;
    });
    notify(now);
}

void run_install(Pending pending, std::shared_ptr<Task> task) {
    const std::string version = pending.update.version;
    // Resolved before the install: afterwards this process's own executable
    // lies in the replaced, deleted bundle.
    auto exe = host().current_exe();
    std::uint64_t received = 0;
    platform::updater::DownloadObserver observer;
    observer.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        received += chunk;
        if (total && *total > 0)
            set_status("downloading", "Downloading version " + version + "… " +
                                          std::to_string(received * 100 / *total) + "%");
    };
    observer.on_complete = [&] { set_status("installing", kInstalling); };
    auto package = pending.updater.download(pending.update, observer, &task->abort);
    // A cancelled download ends the task here; the cancel has already set the state.
    if (task->abort.load() && !package) return;
    Status outcome = package ? pending.updater.verify(pending.update, *package) : Status(base::fail(package.error()));
    if (outcome) {
        outcome = exe ? pending.updater.install(pending.update, *package, *exe) : Status(base::fail(exe.error()));
    }
    with([](Slot& s) { s.task.reset(); });
    if (!outcome) {
        set_status("error", "Could not install the update: " + outcome.error());
        return;
    }
    set_status("installed", kRestarting);
    if (host().relaunch(*exe)) {
        host().request_exit(0);
    } else {
        host().restart();
    }
}

Host make_default_host() {
    Host h;
    h.build_updater = []() -> Result<Updater> {
        auto settings = TRY(platform::updater::configured_settings());
        return Updater::build(settings, current_version());
    };
    h.spawn = [](std::function<void()> work) { base::spawn_blocking(std::move(work)); };
    h.request_exit = [](int) {};
    h.restart = [] {};
    h.current_exe = []() -> Result<fs::path> {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return base::fail(ec.message());
        return p;
    };
    h.now_utc = base::now_rfc3339_utc;
    h.relaunch = [](const fs::path& exe) { return relaunch_after(::getpid(), exe); };
    return h;
}

}  // namespace

Host& host() {
    static Host h = make_default_host();
    return h;
}

std::string current_version() { return base::version(); }

nlohmann::json view_of(const State& state) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json out = nlohmann::json::object();
    out["available"] = state.available;
    out["checkedAt"] = opt(state.checked_at);
    out["currentVersion"] = current_version();
    out["detail"] = state.detail;
    out["downloadUrl"] = nullptr;
    out["fileName"] = nullptr;
    out["latestVersion"] = opt(state.latest_version);
    out["localInstallerPath"] = nullptr;
    out["notes"] = opt(state.notes);
    out["status"] = state.status;
    return out;
}

nlohmann::json view() { return view_of(with([](Slot& s) { return s.state; })); }

nlohmann::json update_state() { return view(); }

Result<nlohmann::json> update_check() {
    if (with([](Slot& s) { return s.task != nullptr; })) return view();
    auto updater = TRY(host().build_updater());
    auto outcome = updater.check();
    std::string now = host().now_utc();
    State after = with([&](Slot& s) {
        s.state.checked_at = now;
        if (!outcome) {
            s.state.status = "error";
            s.state.detail = "Update check failed: " + outcome.error();
        } else if (!*outcome) {
            s.state.available = false;
            s.state.latest_version.reset();
            s.state.status = "up_to_date";
            s.state.detail = kUpToDate;
            s.pending.reset();
        } else {
            const Update& u = **outcome;
            s.state.status = "available";
            s.state.available = true;
            s.state.detail = "Version " + u.version + " is available.";
            s.state.latest_version = u.version;
            s.state.notes = u.notes;
            s.pending = Pending{updater, u};
        }
        return s.state;
    });
    notify(after);
    return view();
}

Result<nlohmann::json> update_install() {
    auto pending = with([](Slot& s) -> std::optional<Pending> {
        if (!s.pending || s.task) return std::nullopt;
        return s.pending;
    });
    if (!pending) return base::fail(kCheckFirst);
    set_status("downloading", "Downloading version " + pending->update.version + "…");
    auto task = std::make_shared<Task>();
    with([&](Slot& s) { s.task = task; });
    host().spawn([pending = std::move(*pending), task]() mutable { run_install(std::move(pending), task); });
    return view();
}

nlohmann::json update_cancel() {
    auto task = with([](Slot& s) {
        std::shared_ptr<Task> taken;
        if (s.state.status == "downloading") taken = std::move(s.task);
        return taken;
    });
    if (task) {
        task->abort.store(true);
        set_status("available", kCancelledDownload);
    }
    return view();
}

Status relaunch_after(pid_t pid, const fs::path& executable) {
    fs::path bundle = TRY(platform::updater::bundle_of(executable));
    std::string pid_text = std::to_string(pid);
    std::string bundle_text = bundle.string();
    // The script must outlive the application and must not be left as our
    // zombie.
    return platform::process::spawn_detached("/bin/sh",
                                              {"/bin/sh", "-c", kRelaunchScript, "relaunch", pid_text, bundle_text});
}

Status relaunch_when_closed() {
    auto exe = TRY(host().current_exe());
    return relaunch_after(::getpid(), exe);
}

namespace detail {
void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_slot.reset();
}
}  // namespace detail

}  // namespace native_update
