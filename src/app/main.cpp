// The tavlinor executable: the native-messaging host when a browser starts
// it with an extension origin, otherwise the application. Until the GTK/WebKit
// window back end exists, the application runs on the headless back end
// (JSON lines on standard input and output, as tavlinor-headless).

#include "app/entry.hpp"

int main(int argc, char** argv) {
    return run::entry_main(argc, argv, {.program = "tavlinor", .native_messaging = true, .system_clipboard = true});
}
