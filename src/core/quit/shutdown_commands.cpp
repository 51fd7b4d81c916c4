// The quit commands of the main page and the coordinator's place in the
// shell's run events.

#include <nlohmann/json.hpp>

#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "app/app.hpp"
#include "core/quit/shutdown.hpp"

void register_shell_quit_commands() {
    run::set_quit_coordinator(run::QuitCoordinator{
        .request = [](platform::shell::App& app) { return native_shutdown::request(app); },
        .cancel_and_clean = [](platform::shell::App&) { (void)native_shutdown::cancel_and_clean(); },
    });

    ipc::register_sync("native_quit_status", [](ipc::Call& call) -> Result<nlohmann::json> {
        TRY(native_agent::verify_main(call.window()));
        return native_shutdown::native_quit_status();
    });
    ipc::register_sync("native_quit_retry", [](ipc::Call& call) -> Result<nlohmann::json> {
        TRY(native_agent::verify_main(call.window()));
        native_shutdown::native_quit_retry(native_shutdown::app_shell(call.app()));
        return nullptr;
    });
    ipc::register_sync("native_quit_resume", [](ipc::Call& call) -> Result<nlohmann::json> {
        TRY(native_agent::verify_main(call.window()));
        auto shell = native_shutdown::app_shell(call.app());
        TRY(native_shutdown::native_quit_resume(*shell));
        return nullptr;
    });
}
