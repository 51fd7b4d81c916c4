// The command glue's argument binding: whatever payload a page sends, a
// command is answered exactly once; a refusal names the argument and the
// command; a request that binds is the record it was read as, so giving the
// bound value back to the same command binds it again to the same value.
// Bodies are replaced by one that hands back what was bound, so no command
// runs for real.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "features/launch/agent_requests.hpp"
#include "features/launch/api/start_request.hpp"
#include "features/shell/api/gateway_system_run.hpp"
#include "platform/shell/headless.hpp"
#include "fuzz_support.hpp"

namespace {

namespace shell = platform::shell;
using nlohmann::json;

struct Case {
    const char* command;
    ipc::Params params;
};

// Every argument kind, and request records of several shapes.
const Case kCases[] = {
    {"native_desktop_text_cancel", ipc::Params::record<ipc::requests::Nonce>()},
    {"native_agent_click_point", ipc::Params::record<native_agent::NativeClickPointRequest>()},
    {"native_agent_drag_points", ipc::Params::record<native_agent::NativeDragPointsRequest>()},
    {"native_agent_created_reveal_effect", ipc::Params::record<native_agent::CreatedRevealDecision>()},
    {"native_agent_start", ipc::Params::record<native_agent::NativeStartRequest>()},
    {"native_system_run_execute", ipc::Params::record<types::SystemRunRequest>()},
    {"native_agent_memory_list", ipc::Params::optional_record<ipc::requests::Nonce>()},
    {"native_window_focus_state", ipc::Params::run_id()},
    {"native_pet_reply_revoke", ipc::Params::request_string()},
    {"native_set_locale", ipc::Params::locale()},
};

struct Env {
    std::shared_ptr<shell::HeadlessBackend> backend;
    shell::App app;
    std::vector<std::unique_ptr<ipc::testing::Override>> overrides;
    Env() {
        char pattern[] = "/tmp/tav-fuzz-ipc-XXXXXX";
        shell::HeadlessBackend::Options options;
        options.app_data_dir = mkdtemp(pattern);
        backend = std::make_shared<shell::HeadlessBackend>(options);
        shell::Builder b;
        run::register_managed_state(b);
        b.invoke_handler(&run::invoke_gate);
        app = *b.build(backend, {run::main_window_config()});
        for (const auto& c : kCases) {
            overrides.push_back(std::make_unique<ipc::testing::Override>(
                c.command,
                [](ipc::Call& call) -> Result<json> {
                    return json{{"request", call.request()}, {"text", call.text()}};
                },
                c.params, ipc::Caller::any()));
        }
    }
};

struct Answer {
    int count = 0;
    bool ok = false;
    json value;
};

Answer invoke(Env& env, const char* command, shell::Payload payload) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        Answer answer;
    };
    auto slot = std::make_shared<Slot>();
    shell::Invocation inv;
    inv.command = command;
    inv.window.label = "main";
    if (auto url = env.backend->url("main")) inv.window.url = *url;
    inv.payload = std::move(payload);
    inv.responder = shell::Responder(inv.command, [slot](shell::Responder::Outcome outcome, json value) {
        std::lock_guard lock(slot->mutex);
        ++slot->answer.count;
        slot->answer.ok = outcome == shell::Responder::Outcome::resolved;
        slot->answer.value = shell::resolve_verbatim(value);
        slot->cv.notify_all();
    });
    FUZZ_ASSERT(env.app.invoke(std::move(inv)), "a command of the contract is handled");
    std::unique_lock lock(slot->mutex);
    bool answered = slot->cv.wait_for(lock, std::chrono::seconds(10), [&] { return slot->answer.count > 0; });
    FUZZ_ASSERT(answered, "every invocation is answered");
    return slot->answer;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static Env env;
    if (size < 2) return 0;
    // The first byte picks the command; the second whether the rest is sent as
    // JSON (when it parses) or as raw bytes.
    const Case& c = kCases[data[0] % std::size(kCases)];
    bool as_bytes = data[1] & 1;
    auto text = as_text(data + 2, size - 2);
    shell::Payload payload;
    if (as_bytes) {
        payload = std::vector<std::uint8_t>(data + 2, data + size);
    } else {
        auto parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded()) return 0;
        payload = std::move(parsed);
    }
    auto first = invoke(env, c.command, payload);
    FUZZ_ASSERT(first.count == 1, "exactly one answer");
    if (!first.ok) {
        FUZZ_ASSERT(first.value.is_string(), "a refusal is a text");
        const auto& error = first.value.get_ref<const std::string&>();
        FUZZ_ASSERT(starts_with(error, "invalid args `") &&
                        error.find("` for command `" + std::string(c.command) + "`: ") != std::string::npos,
                    "a refusal names the argument and the command");
        return 0;
    }
    FUZZ_ASSERT(first.value.is_object(), "the body's answer arrives unchanged");
    // What bound once binds again to the same value.
    json again;
    const json& request = first.value["request"];
    const json& text_arg = first.value["text"];
    switch (c.params.kind) {
        case ipc::Params::Kind::app_window_run_id: again = {{"runId", text_arg}}; break;
        case ipc::Params::Kind::locale: again = {{"locale", text_arg}}; break;
        default: again = request.is_null() ? json::object() : json{{"request", request}}; break;
    }
    auto second = invoke(env, c.command, again);
    FUZZ_ASSERT(second.count == 1 && second.ok, "a bound request binds again");
    FUZZ_ASSERT(second.value == first.value, "a bound request binds again to the same value");
    return 0;
}
