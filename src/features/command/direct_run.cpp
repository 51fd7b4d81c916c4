#include "features/command/direct_run.hpp"

#include <stdexcept>

#include "base/poisonable.hpp"
#include "base/uuid.hpp"
#include "features/command/gateway/system_run.hpp"
#include "features/command/direct_backend.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "core/run/run_slot.hpp"
#include "platform/shell/shell.hpp"
#include "core/quit/shutdown.hpp"
#include "core/tools/execution_admission.hpp"

namespace native_direct_run {

namespace {

namespace json = base::json;

// The registry of the running direct command. A holder that fails leaves it
// broken for good, and every later user reports it unavailable.
base::Poisonable<std::shared_ptr<LiveRun>> RUNNING;

// The worker owns the settings guard and the in-flight guard, and gives them
// back, registry entry first, whether the run ends normally or not.
Result<types::SystemRunExecuteResult> run_worker(native_agent::SettingsGuard& settings_in, InFlight& guard_in,
                                                 const platform::shell::WebviewWindow& window,
                                                 const types::SystemRunRequest& request) {
    std::optional<native_agent::SettingsGuard> settings(std::move(settings_in));
    std::optional<InFlight> guard(std::move(guard_in));
    auto result = native_direct_backend::system_run_execute_cancellable(window, request, guard->run()->cancel);
    guard.reset();
    settings.reset();
    return result;
}

}  // namespace

Result<InFlight> InFlight::acquire(std::string run_id) {
    auto locked = TRY(RUNNING.lock_or(kRegistryUnavailable));
    if (native_shutdown::admission_blocked()) return base::fail(std::string(kExitWaiting));
    if (*locked) return base::fail(std::string(kAlreadyRunning));
    auto run = std::make_shared<LiveRun>();
    run->run_id = std::move(run_id);
    *locked = run;
    return InFlight(std::move(run));
}

InFlight::~InFlight() {
    if (!run_) return;
    auto locked = RUNNING.lock();
    if (locked && **locked == run_) (**locked).reset();
}

Result<bool> request_quit_cancel() {
    auto locked = RUNNING.try_lock();
    if (!locked || !*locked) return base::fail(std::string(kRegistryBusyDuringQuit));
    auto& running = ***locked;
    if (!running) return true;
    running->cancel->exchange(true);
    return false;
}

Result<types::SystemRunExecuteResult> execute(const platform::shell::WebviewWindow& window,
                                              const types::SystemRunRequest& request) {
    auto settings = TRY(native_agent::begin_settings());
    // A refusal below ends `settings`, which clears the flag and frees the lease.
    auto guard = TRY(InFlight::acquire(base::uuid_v4()));
    try {
        return run_worker(settings, guard, window, request);
    } catch (...) {
        return base::fail(std::string(kWorkerStopped));
    }
}

Result<types::SystemRunListResult> list() {
    try {
        return native_direct_backend::system_run_list();
    } catch (...) {
        return base::fail(std::string(kCannotReadResults));
    }
}

Status cancel(std::string_view run_id) {
    auto locked = TRY(RUNNING.lock_or(kRegistryUnavailable));
    auto& running = *locked;
    if (!running || running->run_id != run_id) return base::fail(std::string(kNoLongerActive));
    running->cancel->exchange(true);
    return base::ok();
}

Result<StatusResult> status() {
    auto locked = TRY(RUNNING.lock_or(kRegistryUnavailable));
    auto& running = *locked;
    if (!running) return StatusResult{std::nullopt, false};
    return StatusResult{running->run_id, running->cancel->load()};
}

namespace {

constexpr std::uint8_t kOwner = 4;  // local command runner

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_system_run_execute", ipc::Form::async, kOwner, main_page,
                  ipc::Params::record<types::SystemRunRequest>(),
                  [](ipc::Call& call) -> Result<nlohmann::json> {
                      const auto& request = call.record<types::SystemRunRequest>();
                      auto result = TRY(execute(call.window(), request));
                      return ipc::ordered(json::to_compact(result));
                  }});
    commands.add({"native_system_run_list", ipc::Form::async, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call&) -> Result<nlohmann::json> { return ipc::ordered(json::to_compact(TRY(list()))); }});
    commands.add({"native_system_run_cancel", ipc::Form::sync, kOwner, main_page,
                  ipc::Params::record<ipc::requests::RunId>(),
                  [](ipc::Call& call) -> Result<nlohmann::json> {
                      TRY(cancel(call.record<ipc::requests::RunId>().run_id));
                      return nullptr;
                  }});
    commands.add({"native_system_run_status", ipc::Form::sync, kOwner, main_page, ipc::Params::app_window(),
                  [](ipc::Call&) -> Result<nlohmann::json> { return ipc::ordered(json::to_compact(TRY(status()))); }});
    native_shutdown::set_quit_hook(native_shutdown::Hook::direct_run, +[]() -> Result<bool> {
        return request_quit_cancel();
    });
});

}  // namespace

namespace testing {

void poison_registry() {
    try {
        auto locked = RUNNING.lock();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
}

std::function<void()> hold_registry() {
    auto held = std::make_shared<std::optional<base::Poisonable<std::shared_ptr<LiveRun>>::Guard>>();
    auto locked = RUNNING.lock_ignoring_poison();
    held->emplace(std::move(locked));
    return [held] { held->reset(); };
}

bool settings_busy() { return native_agent::SETTINGS_BUSY.load(); }

}  // namespace testing

}  // namespace native_direct_run
