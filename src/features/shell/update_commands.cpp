// The four update commands, main page only.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ipc/ipc.hpp"
#include "features/shell/update.hpp"

namespace {

// The shell's restart: start the executable anew, detached, then exit.
void restart(const platform::shell::App& app) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execl("/proc/self/exe", "tavlinor", nullptr);
        ::_exit(127);
    }
    if (child > 0) {
        int status;
        ::waitpid(child, &status, 0);
    }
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
