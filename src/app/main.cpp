// The tavlinor executable: the native-messaging host when a browser starts
// it with an extension origin, otherwise the application. Until the GTK/WebKit
// window back end exists, the application runs on the headless back end
// (JSON lines on standard input and output, as tavlinor-headless).

#include <csignal>
#include <iostream>

#include "platform/shell/headless.hpp"
#include "app/app.hpp"
#include "app/headless_ops.hpp"

int main(int argc, char** argv) {
    if (run::select_mode(argc, argv) == run::Mode::native_messaging) return run::browser_host_main();
    std::signal(SIGPIPE, SIG_IGN);
    platform::shell::HeadlessBackend::Options options;
    options.in = &std::cin;
    options.out = &std::cout;
    auto backend = std::make_shared<platform::shell::HeadlessBackend>(options);
    run::add_headless_operations(*backend);
    return run::run(backend);
}
