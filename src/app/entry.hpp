#pragma once
// The one entry of both executables: options, then the application on the
// headless back end over standard input and output.

namespace run {

struct EntryOptions {
    const char* program;  // the executable's name in usage and version texts
    bool native_messaging; // whether an extension origin selects the native-messaging host
    // The product uses the display's system clipboard; the headless tool keeps
    // the simulated one, so a test never touches the user's clipboard.
    bool system_clipboard = false;
};

int entry_main(int argc, char** argv, EntryOptions options);

}  // namespace run
