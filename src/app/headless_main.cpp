// tavlinor-headless: the whole application on the headless window shell,
// driven by JSON lines on standard input (docs/headless.md).

#include <csignal>
#include <iostream>

#include "platform/shell/headless.hpp"
#include "app/app.hpp"
#include "app/headless_ops.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    platform::shell::HeadlessBackend::Options options;
    options.in = &std::cin;
    options.out = &std::cout;
    auto backend = std::make_shared<platform::shell::HeadlessBackend>(options);
    run::add_headless_operations(*backend);
    return run::run(backend);
}
