#include "app/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app.hpp"
#include "app/headless_ops.hpp"
#include "base/runtime.hpp"
#include "base/version.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/shell/headless.hpp"

namespace run {

namespace {

void print_usage(const char* program) {
    std::printf(
        "Usage: %s [--help | --version]\n"
        "\n"
        "Starts Tavlinor. Until the window back end exists, the application speaks the\n"
        "headless line protocol: JSON lines on standard input, answers and events on\n"
        "standard output (docs/headless.md). End of input, Ctrl-C or SIGTERM quit it.\n"
        "\n"
        "  --help     print this help and exit\n"
        "  --version  print the version and exit\n",
        program);
}

}  // namespace

int entry_main(int argc, char** argv, EntryOptions options) {
    if (options.native_messaging && select_mode(argc, argv) == Mode::native_messaging) return browser_host_main();
    if (argc >= 2 && argv[1]) {
        std::string_view first(argv[1]);
        if (first == "--help" || first == "-h") {
            print_usage(options.program);
            return 0;
        }
        if (first == "--version" || first == "-V") {
            std::printf("%s %s\n", options.program, base::version());
            return 0;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (options.system_clipboard) {
        // The X11 clipboard of $DISPLAY; without one, clipboard reads and
        // writes fail rather than landing in a clipboard nobody can see.
        const char* display = std::getenv("DISPLAY");
        auto board = platform::clipboard::unavailable("Clipboard display unavailable");
        if (display && *display)
            if (auto x11 = platform::clipboard::open_x11()) board = std::move(*x11);
        platform::clipboard::install(std::move(board));
    }
    platform::shell::HeadlessBackend::Options backend_options;
    backend_options.in_fd = 0;
    backend_options.out_fd = 1;
    backend_options.quit_on_signals = true;
    auto backend = std::make_shared<platform::shell::HeadlessBackend>(backend_options);
    add_headless_operations(*backend);
    int status = run(backend);
    // The threads that live as long as the application end with it.
    base::shutdown_runtime(std::chrono::seconds(2));
    return status;
}

}  // namespace run
