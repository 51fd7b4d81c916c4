// The four update commands, main page only.

#include "core/ipc/ipc.hpp"
#include "features/shell/update.hpp"
#include "platform/process/process.hpp"

namespace {

// The shell's restart: start the executable anew, detached, then exit.
void restart(const platform::shell::App& app) {
    (void)platform::process::spawn_detached("/proc/self/exe", {"tavlinor"});
    app.exit(0);
}

// The install task reaches the application through its handle.
void bind_app(const platform::shell::App& app) {
    auto& h = native_update::host();
    h.request_exit = [app](int code) { app.exit(code); };
    h.restart = [app] { restart(app); };
}

}  // namespace

namespace {

constexpr std::uint8_t kOwner = 1;  // application shell

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    const auto no_request = ipc::Params::app_window();
    commands.add({"native_update_state", ipc::Form::sync, kOwner, main_page, no_request,
                  [](ipc::Call&) -> Result<nlohmann::json> { return native_update::update_state(); }});
    commands.add({"native_update_cancel", ipc::Form::sync, kOwner, main_page, no_request,
                  [](ipc::Call&) -> Result<nlohmann::json> { return native_update::update_cancel(); }});
    commands.add({"native_update_check", ipc::Form::async, kOwner, main_page, no_request,
                  [](ipc::Call&) -> Result<nlohmann::json> { return native_update::update_check(); }});
    commands.add({"native_update_install", ipc::Form::async, kOwner, main_page, no_request,
                  [](ipc::Call& call) -> Result<nlohmann::json> {
                      bind_app(call.app());
                      return native_update::update_install();
                  }});
});

}  // namespace
