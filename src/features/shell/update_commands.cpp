// The four update commands. Each checks first that the call comes from the
// main window's own page.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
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

void register_shell_update_commands() {
    ipc::register_sync("native_update_state", [](ipc::Call& call) -> Result<nlohmann::json> {
        TRY(native_agent::verify_main(call.window()));
        return native_update::update_state();
    });
    ipc::register_sync("native_update_cancel", [](ipc::Call& call) -> Result<nlohmann::json> {
        TRY(native_agent::verify_main(call.window()));
        return native_update::update_cancel();
    });
    ipc::register_async(
        "native_update_check",
        [](ipc::Call& call) -> Result<nlohmann::json> {
            TRY(native_agent::verify_main(call.window()));
            return native_update::update_check();
        },
        ipc::Params::app_window());
    ipc::register_async(
        "native_update_install",
        [](ipc::Call& call) -> Result<nlohmann::json> {
            TRY(native_agent::verify_main(call.window()));
            bind_app(call.app());
            return native_update::update_install();
        },
        ipc::Params::app_window());
}
