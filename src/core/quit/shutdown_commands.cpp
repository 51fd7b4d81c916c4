// The quit commands of the main page and the coordinator's place in the
// shell's run events.

#include <nlohmann/json.hpp>

#include "core/ipc/ipc.hpp"
#include "core/quit/quit_coordinator.hpp"
#include "core/quit/shutdown.hpp"

namespace {

constexpr std::uint8_t kOwner = 1;  // application shell

const ipc::Registration registered([](ipc::Registry& commands) {
    run::set_quit_coordinator(run::QuitCoordinator{
        .request = [](platform::shell::App& app) { return native_shutdown::request(app); },
        .cancel_and_clean = [](platform::shell::App&) { (void)native_shutdown::cancel_and_clean(); },
    });

    const auto main_page = ipc::Caller::main_page();
    const auto no_request = ipc::Params::app_window();
    commands.add({"native_quit_status", ipc::Form::sync, kOwner, main_page, no_request,
                  [](ipc::Call&) -> Result<nlohmann::json> { return native_shutdown::native_quit_status(); }});
    commands.add({"native_quit_retry", ipc::Form::sync, kOwner, main_page, no_request,
                  [](ipc::Call& call) -> Result<nlohmann::json> {
                      native_shutdown::native_quit_retry(native_shutdown::app_shell(call.app()));
                      return nullptr;
                  }});
    commands.add({"native_quit_resume", ipc::Form::sync, kOwner, main_page, no_request,
                  [](ipc::Call& call) -> Result<nlohmann::json> {
                      auto shell = native_shutdown::app_shell(call.app());
                      TRY(native_shutdown::native_quit_resume(*shell));
                      return nullptr;
                  }});
});

}  // namespace
