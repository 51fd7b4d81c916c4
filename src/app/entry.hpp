#pragma once
// The one entry of both executables: options, then the application on the
// headless back end over standard input and output.

namespace run {

struct EntryOptions {
    const char* program;  // the executable's name in usage and version texts
    bool native_messaging; // whether an extension origin selects the native-messaging host
};

int entry_main(int argc, char** argv, EntryOptions options);

}  // namespace run
