#pragma once
// The IPC command table and how a subsystem attaches its command bodies.
//
// Every command the front end can call is one row of the table
// (command_table.cpp): name, form (sync / async), owning subsystem and the
// argument keys its glue binds. A subsystem attaches the bodies of its own rows
// from its own file, in a function listed in registrations.cpp:
//
//     void register_example_commands() {
//         ipc::register_sync("native_tts_cancel", [](ipc::Call& call) -> Result<nlohmann::json> {
//             TRY(native_agent::verify_main(call.window()));
//             auto nonce = call.request()["nonce"].get<std::string>();
//             ...
//             return nlohmann::json{{"status", "pending_cancelled"}, {"notice", kNotice}};
//         });
//     }
//
// A body sees only arguments that were bound already: if binding fails, the
// call is answered with the shell's invalid-arguments text and the body never
// runs. A body answers by returning: a value (sent as JSON; return nullptr for
// "nothing") or an error string (sent unchanged as a JSON string). A body that
// throws is answered once with a generic failure.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "core/ipc/records.hpp"
#include "platform/shell/shell.hpp"

namespace ipc {

enum class Form : std::uint8_t { sync, async };

// The argument keys a command's glue binds, in this order.
struct Params {
    enum class Kind : std::uint8_t {
        app_window,                 // "app", "window"
        app_window_request,         // "app", "window", "request" (a record)
        app_window_optional_request,// "app", "window", "request" (missing or null: no record)
        app_window_request_string,  // "app", "window", "request" (a JSON string)
        app_window_run_id,          // "app", "window", "runId" (a JSON string)
        locale,                     // "locale" (a JSON string) only
        nothing,                    // no argument at all
        owner,                      // declared by the owning subsystem when it registers the body
    };
    Kind kind = Kind::owner;
    const RecordSchema* schema = nullptr;
    // A reader of the owner's own for the "request" member, used in place of
    // `schema` (for records the data form cannot express). Returns the bound
    // value or the JSON reader's reason.
    std::function<Result<nlohmann::json>(const nlohmann::json& member)> reader = {};

    static Params app_window() { return {Kind::app_window}; }
    static Params request(const RecordSchema& s) { return {Kind::app_window_request, &s}; }
    static Params optional_request(const RecordSchema& s) { return {Kind::app_window_optional_request, &s}; }
    static Params request_with(std::function<Result<nlohmann::json>(const nlohmann::json&)> reader) {
        return {Kind::app_window_request, nullptr, std::move(reader)};
    }
    // "request" read as a record of the base JSON layer (strict request rules);
    // the body sees the member as given and reads it into T again.
    template <class T>
    static Params typed() {
        return request_with([](const nlohmann::json& member) -> Result<nlohmann::json> {
            TRY(base::json::read_request<T>(member));
            return member;
        });
    }
    // The whole "request" member, unchecked (any JSON value).
    static Params request_any() { return {Kind::app_window_request, nullptr}; }
    static Params request_string() { return {Kind::app_window_request_string}; }
    static Params run_id() { return {Kind::app_window_run_id}; }
    static Params locale() { return {Kind::locale}; }
    static Params nothing() { return {Kind::nothing}; }
    static Params owner() { return {Kind::owner}; }
};

struct CommandInfo {
    std::string_view name;
    Form form;
    std::uint8_t owner;   // owning subsystem number
    bool front_end;       // called by a page of the embedded front end
    Params params;        // Kind::owner for asynchronous commands until registered
};

// The whole table, in its source order (grouped by owner).
std::span<const CommandInfo> command_table();
// Exact, case-sensitive match on the whole name; nullptr when not a command.
const CommandInfo* find_command(std::string_view name);

// What a command body sees of its invocation.
class Call {
public:
    Call(std::string_view command, platform::shell::App app, platform::shell::WebviewWindow window,
         const platform::shell::Payload* payload);

    std::string_view command() const { return command_; }
    // The application handle ("app").
    const platform::shell::App& app() const { return app_; }
    // The calling window ("window"): label and page address of the caller.
    const platform::shell::WebviewWindow& window() const { return window_; }
    // The bound "request": the normalised record (every declared key present),
    // the JSON string, or null when the command binds none.
    const nlohmann::json& request() const { return request_; }
    // The bound "runId" or "locale" text; empty when the command binds neither.
    const std::string& text() const { return text_; }
    // The raw payload, for the rare body that needs more than its bound arguments.
    const platform::shell::Payload& payload() const { return *payload_; }

    // Emits an event to one window by label (the page's listeners receive payload).
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
        app_.emit_to(label, event, payload);
    }

    // --- set by the glue -----------------------------------------------------
    void set_request(nlohmann::json value) { request_ = std::move(value); }
    void set_text(std::string value) { text_ = std::move(value); }

private:
    std::string_view command_;
    platform::shell::App app_;
    platform::shell::WebviewWindow window_;
    const platform::shell::Payload* payload_;
    nlohmann::json request_;
    std::string text_;
};

using Body = std::function<Result<nlohmann::json>(Call&)>;

// An answer (or part of one) written exactly as this compact JSON text, so that
// a record keeps its declared key order: `return ipc::ordered(base::json::to_compact(record));`
// Plain nlohmann objects are written with their keys in byte order.
inline nlohmann::json ordered(std::string compact_json_text) {
    return platform::shell::verbatim_json(std::move(compact_json_text));
}

// Attaches the body of a synchronous command: it runs on the thread that
// delivers the invocation (the shell's main thread) before the dispatcher
// returns. Bind parameters come from the table unless `params` overrides them
// (for a stricter reader of the owner's record).
// Throws std::logic_error when the name is not a command or not synchronous.
void register_sync(std::string_view name, Body body, std::optional<Params> params = std::nullopt);

// Attaches the body of an asynchronous command: the dispatcher answers
// "handled" at once and runs binding and body as a detached task; the body
// may block (tasks run on the elastic blocking pool). `params` declares the
// arguments (the owner's request record); by default "app", "window" and the
// whole "request" member unchecked when the table has no entry.
// Throws std::logic_error when the name is not a command or not asynchronous.
void register_async(std::string_view name, Body body, std::optional<Params> params = std::nullopt);

// Whether a body is attached (the `commands` operation reports it as built).
bool is_built(std::string_view name);

// The answer of a command whose subsystem is not built yet.
std::string not_available_message(std::string_view name);
// The answer of a body that threw.
std::string body_failed_message(std::string_view name);

// Registers every built subsystem's bodies (registrations.cpp). Idempotent.
void register_all_commands();

// Tests: detach a body again (the command answers "not available").
void unregister_for_testing(std::string_view name);

}  // namespace ipc

namespace run {
// The invoke handler registered on the shell: the document-viewer gate, then dispatch.
bool invoke_gate(platform::shell::App& app, platform::shell::Invocation invocation);
// Exact-name dispatch to the synchronous glue or a detached asynchronous task.
bool invoke_dispatch(platform::shell::App& app, platform::shell::Invocation invocation);

inline constexpr std::string_view kViewerRefusedMessage = "Read-only document viewer cannot call this command";
}  // namespace run
