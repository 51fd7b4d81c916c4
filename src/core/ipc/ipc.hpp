#pragma once
// The IPC command table and how a feature declares its commands.
//
// The contract with the front end is the table in command_table.cpp: the 422
// command names, each with its form (sync / async), its owning subsystem and
// the argument keys its glue binds. Nothing else lives there. A command's row
// proper (name, form, owner, caller rule, request record) is declared by the
// feature that owns it, beside the body, in the feature's own folder:
//
//     struct TtsCancel {                       // the request record
//         std::string nonce;
//     };
//     TAVLINOR_RECORD(TtsCancel, json::field("nonce", &Self::nonce));
//
//     Result<nlohmann::json> tts_cancel(ipc::Call& call) {
//         const auto& request = call.record<TtsCancel>();   // bound and checked already
//         ...
//         return nlohmann::json{{"status", "pending_cancelled"}, {"notice", kNotice}};
//     }
//
//     const ipc::Registration registered([](ipc::Registry& commands) {
//         commands.add({"native_tts_cancel", ipc::Form::sync, /*owner*/ 54, ipc::Caller::main_page(),
//                       ipc::Params::record<TtsCancel>(), tts_cancel});
//     });
//
// The static `Registration` object registers itself when the program starts;
// register_all_commands() (called once by the application) runs every
// registration and attaches the bodies. It checks each row against the
// contract (known name, same form, same owner, same argument keys, declared
// once) and throws std::logic_error on a mismatch, so a wrong row stops the
// application and every test that starts it.
//
// Order of one call: the arguments are bound ("app", "window", then the data
// argument); a failed binding is the answer and nothing else runs. Then the
// caller rule is applied; its refusal is the answer. Then the body runs. A
// body answers by returning a value (sent as JSON; return nullptr for
// "nothing") or an error string (sent unchanged as a JSON string). A body that
// throws is answered once with a generic failure.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace ipc {

enum class Form : std::uint8_t { sync, async };

// A request bound as a declared record: the typed value, read once, and how
// to show it as JSON for the bodies that want the plain value.
struct BoundRecord {
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
    nlohmann::json (*to_json)(const void*) = nullptr;
};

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
        owner,                      // declared by the owning feature when it registers the body
    };
    Kind kind = Kind::owner;
    // Reads the "request" member as the owner's declared record (strict
    // request rules); the JSON reader's reason on failure.
    Result<BoundRecord> (*read)(const nlohmann::json& member) = nullptr;

    static Params app_window() { return {Kind::app_window}; }
    // The contract's keys alone: "request" present (any value) or optional.
    static Params request() { return {Kind::app_window_request}; }
    static Params optional_request() { return {Kind::app_window_optional_request}; }
    // "request" read once into T, a TAVLINOR_RECORD of the owning feature;
    // the body reads it with call.record<T>().
    template <class T>
    static Params record() {
        return {Kind::app_window_request, &read_record_as<T>};
    }
    // The same; a missing or null "request" gives the body no record.
    template <class T>
    static Params optional_record() {
        return {Kind::app_window_optional_request, &read_record_as<T>};
    }
    static Params request_string() { return {Kind::app_window_request_string}; }
    static Params run_id() { return {Kind::app_window_run_id}; }
    static Params locale() { return {Kind::locale}; }
    static Params nothing() { return {Kind::nothing}; }
    static Params owner() { return {Kind::owner}; }

private:
    template <class T>
    static Result<BoundRecord> read_record_as(const nlohmann::json& member) {
        // A request given as an array longer than the record is refused by
        // its length before any element is read, naming the record.
        if constexpr (base::json::DeclaredRecord<T>) {
            if (member.is_array()) {
                constexpr auto desc = tavlinor_json_record(static_cast<const T*>(nullptr));
                constexpr std::size_t count = std::tuple_size_v<decltype(desc.fields)>;
                if (member.size() > count)
                    return base::fail("invalid length " + std::to_string(member.size()) + ", expected struct " +
                                      desc.name + " with " + std::to_string(count) +
                                      (count == 1 ? " element" : " elements"));
            }
        }
        auto value = base::json::read_request<T>(member);
        if (!value) return base::fail(std::move(value).error());
        return BoundRecord{std::make_shared<const T>(std::move(*value)), &typeid(T),
                           [](const void* p) { return base::json::to_value(*static_cast<const T*>(p)); }};
    }
};

// One row of the contract.
struct CommandInfo {
    std::string_view name;
    Form form;
    std::uint8_t owner;   // owning subsystem number
    bool front_end;       // called by a page of the embedded front end
    Params params;        // the argument keys; Kind::owner for asynchronous commands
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
    // The bound "request" as a plain value: the record (every declared key
    // present), the JSON string, or null when the command binds none.
    const nlohmann::json& request() const;
    // The bound request record, declared with Params::record<T>().
    // Throws std::logic_error (a bug: answered as a failed body) when the
    // command bound no record of type T.
    template <class T>
    const T& record() const {
        if (!record_.value || !record_.type || *record_.type != typeid(T))
            throw std::logic_error("the request of " + std::string(command_) + " is not bound as this record");
        return *static_cast<const T*>(record_.value.get());
    }
    // Whether a record was bound (false for an optional request left out).
    bool has_record() const { return record_.value != nullptr; }
    // The bound "runId" or "locale" text; empty when the command binds neither.
    const std::string& text() const { return text_; }
    // The raw payload, for the rare body that needs more than its bound arguments.
    const platform::shell::Payload& payload() const { return *payload_; }

    // Emits an event to one window by label (the page's listeners receive payload).
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
        app_.emit_to(label, event, payload);
    }

    // An asynchronous body that waits for something without holding a worker
    // takes its answer here and returns at once (its return value is then
    // ignored); the answer goes out once, through the returned responder, from
    // any thread. A responder dropped unanswered answers with a failure.
    platform::shell::Responder defer();
    bool deferred() const { return deferred_; }

    // --- set by the glue -----------------------------------------------------
    void set_responder(platform::shell::Responder* responder) { responder_ = responder; }
    void set_request(nlohmann::json value) { request_ = std::move(value); }
    void set_record(BoundRecord record) { record_ = std::move(record); request_ready_ = false; }
    void set_text(std::string value) { text_ = std::move(value); }

private:
    std::string_view command_;
    platform::shell::App app_;
    platform::shell::WebviewWindow window_;
    const platform::shell::Payload* payload_;
    mutable nlohmann::json request_;
    mutable bool request_ready_ = true;  // false while request_ waits to be made from record_
    BoundRecord record_;
    std::string text_;
    platform::shell::Responder* responder_ = nullptr;
    bool deferred_ = false;
};

using Body = std::function<Result<nlohmann::json>(Call&)>;

// Which page may call a command. The dispatcher applies the rule after the
// arguments are bound and before the body runs, so a malformed request from
// any page is answered with the binding error, never with the caller refusal.
class Caller {
public:
    enum class Kind : std::uint8_t {
        main_page,          // the main window showing the application's own page (native_agent::verify_main)
        pet_page,           // the desktop-pet window only
        main_or_pet_page,   // the main page first, then the pet window
        main_or_indicator,  // the main page or the recording indicator window
        viewer,             // the document-viewer window of a live viewer session
        any,                // any window that the gate lets through; no check
    };
    // The check of a rule whose window belongs to a feature (the pet window,
    // the recording indicator, a viewer session): the owner supplies it.
    using Check = Status (*)(const Call&);

    static Caller main_page() { return Caller(Kind::main_page, nullptr); }
    static Caller any() { return Caller(Kind::any, nullptr); }
    static Caller pet_page(Check check) { return Caller(Kind::pet_page, check); }
    static Caller main_or_pet_page(Check check) { return Caller(Kind::main_or_pet_page, check); }
    static Caller main_or_indicator(Check check) { return Caller(Kind::main_or_indicator, check); }
    static Caller viewer(Check check) { return Caller(Kind::viewer, check); }

    Kind kind() const { return kind_; }
    Check check() const { return check_; }
    // Applies the rule to a call whose arguments are bound.
    Status verify(const Call& call) const;

private:
    Caller(Kind kind, Check check) : kind_(kind), check_(check) {}
    Kind kind_;
    Check check_;
};

// A command as its owning feature declares it, beside its body.
struct Command {
    std::string_view name;
    Form form;
    std::uint8_t owner;  // the owning subsystem's number, as the contract names it
    Caller caller;
    Params params;       // for synchronous rows: the same argument keys as the contract
    Body body;
};

// Whether a declared row matches its contract row (known name, same form,
// same owner, same argument keys, a body, a check for the rules that need
// one); the mismatch otherwise.
Status check_row(const Command& command);

// Receives a feature's commands during register_all_commands().
class Registry {
public:
    // Attaches one command. Throws std::logic_error when the row does not
    // match the contract (unknown name, other form, other owner, other
    // argument keys, missing body or check) or was declared already.
    void add(Command command);

private:
    friend void register_all_commands();
    Registry();
    std::vector<bool> declared_;  // by contract row
};

// A feature's registration: a static object in the feature's own file, whose
// function declares that feature's commands (and sets up what they need, such
// as quit hooks). Static registrations are collected while the program starts;
// nothing runs until register_all_commands().
//
// The product library is linked whole (see CMakeLists.txt), because nothing
// else refers to a file that only holds a registration and a linker drops
// unreferenced members of a static archive.
class Registration {
public:
    using Function = void (*)(Registry&);
    explicit Registration(Function function);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

// Runs every registration once and attaches the bodies; throws
// std::logic_error on the first row that does not match the contract.
void register_all_commands();

// An answer (or part of one) written exactly as this compact JSON text, so that
// a record keeps its declared key order: `return ipc::ordered(base::json::to_compact(record));`
// Plain nlohmann objects are written with their keys in byte order.
inline nlohmann::json ordered(std::string compact_json_text) {
    return platform::shell::verbatim_json(std::move(compact_json_text));
}

// Tests and benchmarks: attach a body directly, with no caller rule (the body
// runs for any caller that passes the gate). Bind parameters come from the
// table unless `params` overrides them.
// Throws std::logic_error when the name is not a command or has the other form.
// Prefer testing::Override, which restores the previous body.
void register_sync(std::string_view name, Body body, std::optional<Params> params = std::nullopt);
void register_async(std::string_view name, Body body, std::optional<Params> params = std::nullopt);

// Whether a body is attached (the `commands` operation reports it as built).
bool is_built(std::string_view name);

// The answer of a command whose subsystem is not built yet.
std::string not_available_message(std::string_view name);
// The answer of a body that threw.
std::string body_failed_message(std::string_view name);

// Tests: detach a body again (the command answers "not available").
void unregister_for_testing(std::string_view name);

namespace testing {
// Attaches a body for the life of this object and then puts back whatever
// was attached before (the real body, or none), so a test leaves the global
// command registry as it found it.
class Override {
public:
    Override(std::string_view name, Body body, std::optional<Params> params = std::nullopt,
             std::optional<Caller> caller = std::nullopt);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    std::string name_;
    std::shared_ptr<const void> previous_;
};
}  // namespace testing

}  // namespace ipc

namespace run {
// The invoke handler registered on the shell: the document-viewer gate, then dispatch.
bool invoke_gate(platform::shell::App& app, platform::shell::Invocation invocation);
// Exact-name dispatch to the synchronous glue or a detached asynchronous task.
bool invoke_dispatch(platform::shell::App& app, platform::shell::Invocation invocation);

inline constexpr std::string_view kViewerRefusedMessage = "Read-only document viewer cannot call this command";
}  // namespace run
