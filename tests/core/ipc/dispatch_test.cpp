// The gate, the exact-name dispatch and the argument glue, driven in process
// on the headless shell.

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/wait.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "features/launch/agent_requests.hpp"

namespace dispatch_test_records {
struct RunRequest {
    std::string command;
    std::optional<std::string> cwd;
};
TAVLINOR_RECORD(RunRequest, json::field("command", &Self::command), json::field("cwd", &Self::cwd));

// Request records of owners not built yet, as their rows give them.
struct FloatingPetPositionRequest {
    std::int32_t x = 0, y = 0;
};
TAVLINOR_RECORD_WITH(FloatingPetPositionRequest, (json::RecordOptions{.unknown = json::Unknown::ignore}),
                     json::field("x", &Self::x), json::field("y", &Self::y));
struct FloatingPetEnabledRequest {
    bool enabled = false;
};
TAVLINOR_RECORD_WITH(FloatingPetEnabledRequest, (json::RecordOptions{.unknown = json::Unknown::ignore}),
                     json::field("enabled", &Self::enabled));
struct ListRequest {
    std::optional<std::string> agent_id;
};
TAVLINOR_RECORD(ListRequest, json::field("agentId", &Self::agent_id, json::kDefault));
struct DeleteRequest {
    std::string id;
    std::optional<std::string> agent_id;
};
TAVLINOR_RECORD(DeleteRequest, json::field("id", &Self::id), json::field("agentId", &Self::agent_id, json::kDefault));
enum class Transport { stdio, http };
TAVLINOR_ENUM(Transport, {Transport::stdio, "stdio"}, {Transport::http, "http"});
struct Server {
    std::string id, name;
    bool enabled = false;
    Transport transport = Transport::stdio;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string url;
    std::map<std::string, std::string> headers;
};
TAVLINOR_RECORD(Server, json::field("id", &Self::id, json::kDefault), json::field("name", &Self::name),
                json::field("enabled", &Self::enabled), json::field("transport", &Self::transport),
                json::field("command", &Self::command, json::kDefault),
                json::field("args", &Self::args, json::kDefault), json::field("env", &Self::env, json::kDefault),
                json::field("url", &Self::url, json::kDefault),
                json::field("headers", &Self::headers, json::kDefault));
struct ConnectRequest {
    std::optional<std::string> code, peer_id, pin;
};
TAVLINOR_RECORD(ConnectRequest, json::field("code", &Self::code), json::field("peerId", &Self::peer_id),
                json::field("pin", &Self::pin));
enum class Mode { manual, accept_edits, auto_, plan };
TAVLINOR_ENUM(Mode, {Mode::manual, "manual"}, {Mode::accept_edits, "acceptEdits"}, {Mode::auto_, "auto"},
              {Mode::plan, "plan"});
struct PermissionMode {
    Mode mode = Mode::manual;
};
TAVLINOR_RECORD(PermissionMode, json::field("mode", &Self::mode));
// A member that a missing key or an explicit null leaves at its empty value.
template <class T>
struct OrEmpty {
    T value{};
};
struct Guardrails {
    OrEmpty<Mode> mode;
    OrEmpty<std::string> scope;
    OrEmpty<std::vector<std::string>> allowed, forbidden, blocked_tools;
    std::optional<std::uint32_t> max_tool_calls;
};
TAVLINOR_RECORD(Guardrails, json::field("mode", &Self::mode, json::kDefault),
                json::field("scope", &Self::scope, json::kDefault),
                json::field("allowed", &Self::allowed, json::kDefault),
                json::field("forbidden", &Self::forbidden, json::kDefault),
                json::field("blockedTools", &Self::blocked_tools, json::kDefault),
                json::field("maxToolCalls", &Self::max_tool_calls));
}  // namespace dispatch_test_records

template <class T>
struct base::json::Codec<dispatch_test_records::OrEmpty<T>> {
    static std::string expected() { return base::json::expected_text<T>(); }
    static Status read(Reader& reader, dispatch_test_records::OrEmpty<T>& out) {
        if (TRY(reader.peek()) == Kind::null) return reader.null();
        return base::json::read(reader, out.value);
    }
    static void write(Writer& writer, const dispatch_test_records::OrEmpty<T>& v) { base::json::write(writer, v.value); }
};

namespace {

using nlohmann::json;
using ipc::testing::Harness;

// Attaches a body that records its bound request and answers with it, for
// the life of the probe; the command's previous body comes back afterwards.
struct Probe {
    std::atomic<int> calls{0};
    json last_request;
    std::string last_text;
    std::string last_label;

    explicit Probe(std::string_view name, std::optional<ipc::Params> params = std::nullopt)
        : override_(name,
                    [this](ipc::Call& call) -> Result<json> {
                        ++calls;
                        last_request = call.request();
                        last_text = call.text();
                        last_label = call.window().label;
                        return json{{"request", call.request()}};
                    },
                    params ? params
                    : ipc::find_command(name)->form == ipc::Form::async
                        ? std::optional(ipc::Params::record<ipc::requests::Nonce>())
                        : std::nullopt) {}

private:
    ipc::testing::Override override_;
};

TEST(Gate, DocumentViewerWindowsReachOnlyTheirTwoCommands) {
    Harness h;
    Probe start("native_agent_start");
    Probe read("native_document_viewer_read");
    const std::string viewer_refusal("Read-only document viewer cannot call this command");
    struct Case {
        std::string label;
        std::string command;
        bool refused_by_gate;
    };
    const Case cases[] = {
        {"document-viewer-abc", "native_agent_start", true},
        {"document-viewer-", "native_agent_start", true},
        {"document-viewer-abc", "native_document_viewer_close", true},
        {"document-viewer-abc", "native_no_such_command", true},
        {"document-viewer-abc", "native_document_viewer_read", false},
        {"Document-viewer-abc", "native_agent_start", false},
        {"xdocument-viewer-abc", "native_agent_start", false},
        {"document-viewer", "native_agent_start", false},
    };
    for (const auto& c : cases) {
        int before = start.calls + read.calls;
        auto a = h.invoke(c.command, {{"request", {{"nonce", "n"}}}}, c.label, "tavlinor-app://localhost/x");
        EXPECT_TRUE(a.handled) << c.label << " " << c.command;
        if (c.refused_by_gate) {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, viewer_refusal) << c.label << " " << c.command;
            EXPECT_EQ(start.calls + read.calls, before);
        } else {
            EXPECT_TRUE(a.ok) << c.label << " " << c.command << " " << a.value;
            EXPECT_EQ(start.calls + read.calls, before + 1);
        }
    }
}

TEST(Dispatch, NamesThatAreNotCommandsAreNotHandled) {
    Harness h;
    for (std::string_view name : {"Native_quit_status", "native_quit_status ", "native_quit_statu", ""}) {
        auto a = h.invoke(name);
        EXPECT_FALSE(a.handled) << name;
        EXPECT_EQ(a.value, "command " + std::string(name) + " not found");
    }
}

TEST(Dispatch, CommandsWithoutABodyAnswerNotAvailableAfterBindingTheirArguments) {
    Harness h;
    ipc::unregister_for_testing("native_tts_cancel");
    auto a = h.invoke("native_tts_cancel", {{"request", {{"nonce", "n"}}}});
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.value, "native_tts_cancel is not available in this build");
    auto b = h.invoke("native_tts_cancel", json::object());
    EXPECT_EQ(b.value, "invalid args `request` for command `native_tts_cancel`: "
                       "command native_tts_cancel missing required key request");
    auto c = h.invoke("native_agent_start", json::object());
    EXPECT_EQ(c.value, "native_agent_start is not available in this build");
    EXPECT_FALSE(ipc::is_built("native_agent_start"));
}

// Request binding: the first failing key answers, and the body never runs.
TEST(Glue, RequestRecordsAreBoundStrictly) {
    Harness h;
    namespace r = dispatch_test_records;
    using ipc::Params;
    const auto nonce = Params::record<ipc::requests::Nonce>();
    const auto pet_position = Params::record<r::FloatingPetPositionRequest>();
    const auto created_reveal = Params::record<native_agent::CreatedRevealDecision>();
    const auto click_point = Params::record<native_agent::NativeClickPointRequest>();
    const auto memory_list = Params::optional_record<r::ListRequest>();
    const auto mcp_save = Params::record<r::Server>();
    // The owner's request record for each command the cases call.
    const std::map<std::string, Params> records = {
        {"native_desktop_text_cancel", nonce},
        {"native_pet_position", pet_position},
        {"native_agent_created_reveal_effect", created_reveal},
        {"native_agent_click_point", click_point},
        {"native_agent_drag_points", Params::record<native_agent::NativeDragPointsRequest>()},
        {"native_permission_mode_save", Params::record<r::PermissionMode>()},
        {"native_pet_enable", Params::record<r::FloatingPetEnabledRequest>()},
        {"native_agent_memory_list", memory_list},
        {"native_agent_memory_delete", Params::record<r::DeleteRequest>()},
        {"native_mcp_save", mcp_save},
        {"native_guardrails_save", Params::record<r::Guardrails>()},
        {"native_remote_connect", Params::record<r::ConnectRequest>()},
    };
    struct Case {
        std::string command;
        json payload;
        std::string expected_error;  // empty: binds
        json expected_request;       // checked when non-null
    };
    const Case cases[] = {
        {"native_desktop_text_cancel", json::object(),
         "invalid args `request` for command `native_desktop_text_cancel`: command native_desktop_text_cancel "
         "missing required key request",
         nullptr},
        {"native_desktop_text_cancel", {{"request", {{"nonce", "a"}, {"extra", 1}}}},
         "invalid args `request` for command `native_desktop_text_cancel`: unknown field `extra`, expected `nonce`",
         nullptr},
        {"native_desktop_text_cancel", {{"request", json::array({"a"})}}, "", {{"nonce", "a"}}},
        {"native_desktop_text_cancel", {{"request", json::array({"a", "b"})}},
         "invalid args `request` for command `native_desktop_text_cancel`: invalid length 2, expected struct Nonce "
         "with 1 element",
         nullptr},
        {"native_desktop_text_cancel", {{"request", {{"nonce", 5}}}},
         "invalid args `request` for command `native_desktop_text_cancel`: invalid type: integer `5`, expected a "
         "string",
         nullptr},
        {"native_desktop_text_cancel", {{"request", "a"}},
         "invalid args `request` for command `native_desktop_text_cancel`: invalid type: string \"a\", expected "
         "struct Nonce",
         nullptr},
        {"native_pet_position", {{"request", {{"x", 1}, {"y", -2}, {"z", 3}}}}, "", {{"x", 1}, {"y", -2}}},
        {"native_pet_position", {{"request", {{"x", 10.5}, {"y", 0}}}},
         "invalid args `request` for command `native_pet_position`: invalid type: floating point `10.5`, expected "
         "i32",
         nullptr},
        {"native_pet_position", {{"request", {{"x", 3000000000u}, {"y", 0}}}},
         "invalid args `request` for command `native_pet_position`: invalid value: integer `3000000000`, expected "
         "i32",
         nullptr},
        {"native_agent_created_reveal_effect",
         {{"request", {{"runId", "r"}, {"actionId", "a"}, {"index", -1}, {"nonce", "n"}, {"osSelectionConfirmed", true}}}},
         "invalid args `request` for command `native_agent_created_reveal_effect`: invalid value: integer `-1`, "
         "expected u64",
         nullptr},
        {"native_agent_click_point", {{"request", {{"runId", "r"}, {"actionId", "a"}, {"x", 1}, {"y", 2}}}}, "",
         {{"runId", "r"}, {"actionId", "a"}, {"x", 1}, {"y", 2}, {"button", "left"}}},
        {"native_agent_click_point",
         {{"request", {{"runId", "r"}, {"actionId", "a"}, {"x", 1}, {"y", 2}, {"button", "middle"}}}},
         "invalid args `request` for command `native_agent_click_point`: unknown variant `middle`, expected one of "
         "`left`, `right`, `double`",
         nullptr},
        {"native_agent_drag_points",
         {{"request", {{"runId", "r"}, {"actionId", "a"}, {"start", {1, 2, 3}}, {"end", {1, 2}}}}},
         "invalid args `request` for command `native_agent_drag_points`: invalid length 3, expected a point [x, y] "
         "of 2 elements",
         nullptr},
        {"native_permission_mode_save", {{"request", {{"mode", "Auto"}}}},
         "invalid args `request` for command `native_permission_mode_save`: unknown variant `Auto`, expected one of "
         "`manual`, `acceptEdits`, `auto`, `plan`",
         nullptr},
        {"native_pet_enable", {{"request", {{"enabled", true}, {"other", 1}}}}, "", {{"enabled", true}}},
        {"native_agent_memory_list", json::object(), "", nullptr},
        {"native_agent_memory_list", {{"request", nullptr}}, "", nullptr},
        {"native_agent_memory_list", {{"request", json::array()}}, "", {{"agentId", nullptr}}},
        {"native_agent_memory_delete", {{"request", json::array({"id"})}}, "", {{"id", "id"}, {"agentId", nullptr}}},
        {"native_mcp_save", {{"request", {{"name", "n"}, {"enabled", true}, {"transport", "stdio"}}}}, "",
         {{"id", ""},
          {"name", "n"},
          {"enabled", true},
          {"transport", "stdio"},
          {"command", ""},
          {"args", json::array()},
          {"env", json::object()},
          {"url", ""},
          {"headers", json::object()}}},
        {"native_mcp_save", {{"request", {{"name", "n"}, {"enabled", true}, {"transport", "stdio"}, {"url", nullptr}}}},
         "invalid args `request` for command `native_mcp_save`: invalid type: null, expected a string", nullptr},
        {"native_guardrails_save", {{"request", {{"scope", nullptr}}}}, "",
         {{"mode", "manual"},
          {"scope", ""},
          {"allowed", json::array()},
          {"forbidden", json::array()},
          {"blockedTools", json::array()},
          {"maxToolCalls", nullptr}}},
        {"native_remote_connect", {{"request", json::object()}}, "",
         {{"code", nullptr}, {"peerId", nullptr}, {"pin", nullptr}}},
    };
    for (const auto& c : cases) {
        Probe probe(c.command, records.at(c.command));
        auto a = h.invoke(c.command, c.payload);
        ASSERT_TRUE(a.handled) << c.command;
        if (c.expected_error.empty()) {
            EXPECT_TRUE(a.ok) << c.command << " " << c.payload << " -> " << a.value;
            EXPECT_EQ(probe.calls, 1);
            if (!c.expected_request.is_null()) {
                EXPECT_EQ(probe.last_request, c.expected_request) << c.command;
            }
        } else {
            EXPECT_FALSE(a.ok) << c.command;
            EXPECT_EQ(a.value, c.expected_error) << c.payload;
            EXPECT_EQ(probe.calls, 0) << c.command;
        }
    }
}

TEST(Glue, OtherArgumentKinds) {
    Harness h;
    {
        Probe probe("native_window_focus_state");
        auto a = h.invoke("native_window_focus_state", {{"runId", 7}});
        EXPECT_EQ(a.value, "invalid args `runId` for command `native_window_focus_state`: invalid type: integer `7`, "
                           "expected a string");
        auto b = h.invoke("native_window_focus_state", {{"runId", "r1"}, {"other", true}});
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(probe.last_text, "r1");
    }
    {
        Probe probe("native_pet_reply_revoke");
        EXPECT_EQ(h.invoke("native_pet_reply_revoke", json::object()).value,
                  "invalid args `request` for command `native_pet_reply_revoke`: command native_pet_reply_revoke "
                  "missing required key request");
        EXPECT_TRUE(h.invoke("native_pet_reply_revoke", {{"request", "reply-1"}}).ok);
        EXPECT_EQ(probe.last_request, "reply-1");
        EXPECT_EQ(probe.calls, 1);
    }
    {
        // "locale" alone: no window needed; bytes payloads cannot carry it.
        Probe probe("native_set_locale");
        EXPECT_TRUE(h.invoke("native_set_locale", {{"locale", "ja"}}, "pet").ok);
        EXPECT_EQ(probe.last_text, "ja");
        EXPECT_EQ(h.invoke_bytes("native_set_locale", "x").value,
                  "invalid args `locale` for command `native_set_locale`: command native_set_locale expected a value "
                  "for key locale but the IPC call used a bytes payload");
    }
    {
        // No arguments at all: any window, any payload, raw bytes included.
        Probe probe("native_browser_extension_status");
        EXPECT_TRUE(h.invoke_bytes("native_browser_extension_status", "\x01\x02", "pet").ok);
        EXPECT_TRUE(h.invoke("native_browser_extension_status", {{"request", 1}}, "").ok);
        EXPECT_EQ(probe.calls, 2);
    }
    {
        // A command without a data argument never looks at the payload; "window" needs a webview window.
        Probe probe("native_tts_status");
        EXPECT_TRUE(h.invoke_bytes("native_tts_status", "bytes").ok);
        EXPECT_EQ(h.invoke("native_tts_status", json::object(), "").value, "current webview is not a webview window");
        EXPECT_EQ(probe.calls, 1);
    }
}

TEST(Glue, BodyAnswersReachThePageUnchangedAndExactlyOnce) {
    Harness h;
    ipc::testing::Override archive("native_named_session_archive", [](ipc::Call&) -> Result<json> {
        return base::fail("Stop the running task in this session first");
    });
    ipc::testing::Override status("native_tts_status", [](ipc::Call&) -> Result<json> { return nullptr; });
    ipc::testing::Override proactive("native_proactive_status",
                                     [](ipc::Call&) -> Result<json> { throw std::runtime_error("bug"); });
    ipc::testing::Override music("native_music_status", [](ipc::Call&) -> Result<json> { throw 42; },
                                 ipc::Params::app_window());

    auto a = h.invoke("native_named_session_archive", {{"request", {{"id", "s"}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Stop the running task in this session first");
    auto b = h.invoke("native_tts_status");
    EXPECT_TRUE(b.ok);
    EXPECT_TRUE(b.value.is_null());
    EXPECT_EQ(h.invoke("native_proactive_status").value, "native_proactive_status failed unexpectedly");
    EXPECT_EQ(h.invoke("native_music_status").value, "native_music_status failed unexpectedly");
}

TEST(Dispatch, AsynchronousCommandsAreHandledBeforeTheirBodyRunsAndRunConcurrently) {
    Harness h;
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool release = false;
    ipc::testing::Override trace(
        "native_trace_status",
        [&](ipc::Call&) -> Result<json> {
            std::unique_lock lock(m);
            ++running;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            return json("done");
        },
        ipc::Params::app_window());

    std::mutex answers_mutex;
    std::vector<json> answers;
    auto invoke = [&] {
        platform::shell::Invocation inv;
        inv.command = "native_trace_status";
        inv.window = {"main", "tavlinor-app://localhost/app"};
        inv.responder = platform::shell::Responder(
            inv.command, [&](platform::shell::Responder::Outcome, json v) {
                std::lock_guard lock(answers_mutex);
                answers.push_back(v);
            });
        return h.app().invoke(std::move(inv));
    };
    EXPECT_TRUE(invoke());
    EXPECT_TRUE(invoke());  // dispatched without waiting for the first
    {
        std::unique_lock lock(m);
        // Both bodies run at the same time.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; }))
            << "the second body did not start while the first ran";
        std::lock_guard alock(answers_mutex);
        EXPECT_TRUE(answers.empty());
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(test_support::wait_until([&] {
        std::lock_guard lock(answers_mutex);
        return answers.size() == 2;
    }));
    std::lock_guard lock(answers_mutex);
    EXPECT_EQ(answers, (std::vector<json>{"done", "done"}));
}

TEST(Glue, OwnersDeclareTheirRequestRecordWhenTheyRegister) {
    using dispatch_test_records::RunRequest;
    Harness h;
    std::atomic<int> calls{0};
    ipc::testing::Override execute(
        "native_system_run_execute",
        [&](ipc::Call& call) -> Result<json> {
            ++calls;
            return json(call.record<RunRequest>().command);
        },
        ipc::Params::record<RunRequest>());
    auto ok = h.invoke("native_system_run_execute", {{"request", {{"command", "ls"}}}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, "ls");
    auto bad = h.invoke("native_system_run_execute", {{"request", {{"command", "ls"}, {"shell", true}}}});
    EXPECT_EQ(bad.value, "invalid args `request` for command `native_system_run_execute`: unknown field `shell`, "
                         "expected `command` or `cwd`");
    auto missing = h.invoke("native_system_run_execute", json::object());
    EXPECT_EQ(missing.value, "invalid args `request` for command `native_system_run_execute`: command "
                             "native_system_run_execute missing required key request");
    EXPECT_EQ(calls, 1);
}

TEST(Registration, RefusesUnknownNamesAndTheWrongForm) {
    auto body = [](ipc::Call&) -> Result<json> { return nullptr; };
    EXPECT_THROW(ipc::register_sync("native_nothing", body), std::logic_error);
    EXPECT_THROW(ipc::register_sync("native_agent_start", body), std::logic_error);
    EXPECT_THROW(ipc::register_async("native_tts_status", body), std::logic_error);
}

}  // namespace

namespace {

// The caller rule of a row runs after binding and before the body: a
// malformed request from any page gets the binding error, a well-formed one
// from another page the rule's refusal, and only the main page reaches the body.
TEST(CallerRule, MainPageIsCheckedAfterBindingAndBeforeTheBody) {
    Harness h(Harness::Options{.windows = {{.label = "pet", .url = "tavlinor-app://localhost/pet"}}});
    int calls = 0;
    ipc::testing::Override cancel(
        "native_tts_cancel", [&](ipc::Call&) -> Result<json> { return ++calls; },
        ipc::Params::record<ipc::requests::Nonce>(), ipc::Caller::main_page());
    const json good = {{"request", {{"nonce", "n"}}}};
    EXPECT_EQ(h.invoke("native_tts_cancel", json::object(), "pet").value,
              "invalid args `request` for command `native_tts_cancel`: command native_tts_cancel missing required "
              "key request");
    EXPECT_EQ(h.invoke("native_tts_cancel", good, "pet").value, "Native agent requires the main application page");
    EXPECT_EQ(h.invoke("native_tts_cancel", good, "main", "tavlinor-app://localhost/settings").value,
              "Native agent requires the main application page");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(h.invoke("native_tts_cancel", good).value, 1);
}

Status pet_window_only(const ipc::Call& call) {
    if (call.window().label != "pet") return base::fail("pet only");
    return base::ok();
}

TEST(CallerRule, OwnersSupplyTheChecksOfTheirOwnWindows) {
    Harness h(Harness::Options{.windows = {{.label = "pet", .url = "tavlinor-app://localhost/pet"}}});
    ipc::testing::Override open(
        "native_pet_open_main", [](ipc::Call&) -> Result<json> { return "opened"; }, std::nullopt,
        ipc::Caller::pet_page(&pet_window_only));
    EXPECT_EQ(h.invoke("native_pet_open_main", json::object(), "pet").value, "opened");
    EXPECT_EQ(h.invoke("native_pet_open_main").value, "pet only");
    ipc::testing::Override locale(
        "native_set_locale", [](ipc::Call& call) -> Result<json> { return call.text(); }, std::nullopt,
        ipc::Caller::any());
    EXPECT_EQ(h.invoke("native_set_locale", {{"locale", "fr"}}, "pet").value, "fr");
}

// A declared row must match its contract row; the application refuses to
// start otherwise.
TEST(Registration, DeclaredRowsMustMatchTheContract) {
    auto body = [](ipc::Call&) -> Result<json> { return nullptr; };
    const auto main_page = ipc::Caller::main_page();
    const auto nonce = ipc::Params::record<ipc::requests::Nonce>();
    EXPECT_TRUE(ipc::check_row({"native_tts_cancel", ipc::Form::sync, 54, main_page, nonce, body}));
    // Rows are made one at a time from plain values: a table of rows that each
    // hold their body's std::function is what the compiler cannot follow.
    enum class Args { nonce, app_window, owner };
    struct Case {
        std::string_view name;
        ipc::Form form;
        std::uint8_t owner;
        bool pet_rule, has_body;
        Args args;
        std::string error;
    };
    const auto sync = ipc::Form::sync, async = ipc::Form::async;
    const Case cases[] = {
        {"native_tts_cancl", sync, 54, false, true, Args::nonce, "no IPC command is named native_tts_cancl"},
        {"native_tts_cancel", async, 54, false, true, Args::nonce, "IPC command native_tts_cancel is synchronous"},
        {"native_tts_cancel", sync, 53, false, true, Args::nonce,
         "IPC command native_tts_cancel belongs to subsystem 54, not 53"},
        {"native_tts_cancel", sync, 54, false, false, Args::nonce, "empty body for IPC command native_tts_cancel"},
        {"native_tts_cancel", sync, 54, false, true, Args::app_window,
         "IPC command native_tts_cancel binds other arguments than its contract row"},
        {"native_tts_confirm", async, 54, false, true, Args::owner,
         "IPC command native_tts_confirm declares no arguments"},
        {"native_pet_open_main", sync, 56, true, true, Args::app_window,
         "IPC command native_pet_open_main names a caller rule without its check"},
    };
    for (const auto& c : cases) {
        ipc::Command row{c.name, c.form, c.owner, c.pet_rule ? ipc::Caller::pet_page(nullptr) : main_page,
                         c.args == Args::nonce        ? nonce
                         : c.args == Args::app_window ? ipc::Params::app_window()
                                                      : ipc::Params::owner(),
                         c.has_body ? ipc::Body(body) : ipc::Body()};
        auto checked = ipc::check_row(row);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.error);
    }
}

}  // namespace
