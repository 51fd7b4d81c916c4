// tavlinor-headless: the whole application on the headless window shell,
// driven by JSON lines on standard input (docs/headless.md).

#include "app/entry.hpp"

int main(int argc, char** argv) {
    return run::entry_main(argc, argv, {.program = "tavlinor-headless", .native_messaging = false});
}
