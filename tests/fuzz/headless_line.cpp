// The headless shell's line reader: any line gets whole JSON lines back, and a
// line that is not a well-formed request gets exactly one error line. Only
// operations without outside effects are passed on whole (no invoke, no run
// event, no simulation), so the fuzzer never runs a command body.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/ipc/ipc.hpp"
#include "platform/shell/headless.hpp"
#include "fuzz_support.hpp"

namespace {

namespace shell = platform::shell;

struct Env {
    std::ostringstream out;
    std::shared_ptr<shell::HeadlessBackend> backend;
    shell::App app;
    Env() {
        char pattern[] = "/tmp/tav-fuzz-headless-XXXXXX";
        std::filesystem::path data = mkdtemp(pattern);
        shell::HeadlessBackend::Options options;
        options.out = &out;
        options.app_data_dir = data;
        backend = std::make_shared<shell::HeadlessBackend>(options);
        shell::Builder b;
        run::register_managed_state(b);
        b.invoke_handler(&run::invoke_gate);
        app = *b.build(backend, {run::main_window_config()});
    }
};

bool passed_on_whole(const nlohmann::json& line) {
    if (!line.is_object()) return true;
    auto op = line.find("op");
    if (op == line.end() || !op->is_string()) return true;
    auto name = op->get<std::string>();
    return name == "window" || name == "window_set" || name == "commands" || name == "monitor" ||
           name == "page_load";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static Env env;
    auto text = as_text(data, size);
    if (text.find('\n') != std::string_view::npos) return 0;  // one protocol line at a time
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && !passed_on_whole(parsed)) return 0;
    env.out.str("");
    env.backend->handle_line(env.app, text);
    env.backend->drain();
    std::string written = env.out.str();
    FUZZ_ASSERT(!written.empty() || text.find_first_not_of(" \t\r") == std::string_view::npos,
                "every line is answered");
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
        auto answer = nlohmann::json::parse(line, nullptr, false);
        FUZZ_ASSERT(!answer.is_discarded() && answer.is_object(), "every answer is one JSON object");
    }
    FUZZ_ASSERT(written.empty() || written.back() == '\n', "answers are whole lines");
    return 0;
}
