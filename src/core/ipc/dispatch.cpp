// The invoke gate, the exact-name dispatch and the argument glue.

#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "core/ipc/ipc.hpp"

namespace ipc {

namespace shell = platform::shell;
using nlohmann::json;

std::string not_available_message(std::string_view name) {
    return std::string(name) + " is not available in this build";
}
std::string body_failed_message(std::string_view name) {
    return std::string(name) + " failed unexpectedly";
}

Call::Call(std::string_view command, shell::App app, shell::WebviewWindow window, const shell::Payload* payload)
    : command_(command), app_(std::move(app)), window_(std::move(window)), payload_(payload) {}

shell::Responder Call::defer() {
    if (!responder_ || deferred_) throw std::logic_error("IPC command " + std::string(command_) + " cannot defer");
    deferred_ = true;
    return std::move(*responder_);
}

const json& Call::request() const {
    if (!request_ready_) {
        request_ = record_.to_json(record_.value.get());
        request_ready_ = true;
    }
    return request_;
}

namespace {

struct Entry {
    Body body;
    Params params;
    std::optional<Caller> caller;  // none: the body runs for any caller (test bodies)
};

struct Bodies {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<const Entry>> entries;  // by table index
    Bodies() : entries(command_table().size()) {}
};

Bodies& registry() {
    static Bodies r;
    return r;
}

std::size_t index_of(const CommandInfo* info) {
    return static_cast<std::size_t>(info - command_table().data());
}

std::shared_ptr<const Entry> entry_for(const CommandInfo* info) {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.entries[index_of(info)];
}

const CommandInfo& contract_row(std::string_view name, Form form) {
    const CommandInfo* info = find_command(name);
    if (!info) throw std::logic_error("no IPC command is named " + std::string(name));
    if (info->form != form)
        throw std::logic_error("IPC command " + std::string(name) + " is " +
                               (info->form == Form::sync ? "synchronous" : "asynchronous"));
    return *info;
}

// Puts `entry` in the command's place; answers what was there before.
std::shared_ptr<const Entry> swap_entry(const CommandInfo& info, std::shared_ptr<const Entry> entry) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    std::swap(r.entries[index_of(&info)], entry);
    return entry;
}

void attach(std::string_view name, Form form, Body body, std::optional<Params> params) {
    const CommandInfo& info = contract_row(name, form);
    if (!body) throw std::logic_error("empty body for IPC command " + std::string(name));
    auto entry = std::make_shared<Entry>();
    entry->body = std::move(body);
    entry->params = params ? std::move(*params) : info.params;
    swap_entry(info, std::move(entry));
}

// The registrations collected while the program starts.
struct Registrations {
    std::mutex mutex;
    std::vector<Registration::Function> functions;
};

Registrations& registrations() {
    static Registrations r;
    return r;
}

// Reads one data argument (a member of the payload object) by key.
Result<const json*> data_member(std::string_view command, std::string_view key, const shell::Payload& payload) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload))
        return base::fail(shell::invalid_args_message(command, key, shell::bytes_payload_message(command, key)));
    const json& object = std::get<json>(payload);
    if (!object.is_object())
        return base::fail(shell::invalid_args_message(command, key, shell::missing_key_message(command, key)));
    auto it = object.find(std::string(key));
    if (it == object.end())
        return base::fail(shell::invalid_args_message(command, key, shell::missing_key_message(command, key)));
    return &*it;
}

// A short description of a JSON value for "invalid type" messages:
// `integer \`5\``, `string "x"`, `map`, …
std::string describe_json(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::string> string_member(std::string_view command, std::string_view key, const shell::Payload& payload) {
    const json* v = TRY(data_member(command, key, payload));
    if (!v->is_string())
        return base::fail(shell::invalid_args_message(
            command, key, "invalid type: " + describe_json(*v) + ", expected a string"));
    return v->get<std::string>();
}

// Binds the arguments in order ("app", "window", then the data argument); the
// first failure is the answer and later arguments are not read.
Status bind_arguments(const Params& params, Call& call, const shell::Payload& payload) {
    auto cmd = call.command();
    switch (params.kind) {
        case Params::Kind::nothing: return base::ok();
        case Params::Kind::locale: call.set_text(TRY(string_member(cmd, "locale", payload))); return base::ok();
        default: break;
    }
    // "app" cannot fail; "window" fails when the caller is not a webview window.
    if (call.window().label.empty()) return base::fail(std::string(shell::kNotWebviewWindowMessage));
    switch (params.kind) {
        case Params::Kind::app_window: return base::ok();
        case Params::Kind::app_window_run_id:
            call.set_text(TRY(string_member(cmd, "runId", payload)));
            return base::ok();
        case Params::Kind::app_window_request_string:
            call.set_request(TRY(string_member(cmd, "request", payload)));
            return base::ok();
        case Params::Kind::owner: {
            // Nothing declared: the body gets the raw "request" member, if any.
            if (const json* p = std::get_if<json>(&payload); p && p->is_object()) {
                if (auto it = p->find("request"); it != p->end()) call.set_request(*it);
            }
            return base::ok();
        }
        case Params::Kind::app_window_optional_request:
        case Params::Kind::app_window_request: {
            if (params.kind == Params::Kind::app_window_optional_request) {
                const json* p = std::get_if<json>(&payload);
                bool absent = p && p->is_object() && (!p->contains("request") || (*p)["request"].is_null());
                if (absent) return base::ok();
            }
            const json* member = TRY(data_member(cmd, "request", payload));
            if (params.read) {
                auto record = params.read(*member);
                if (!record) return base::fail(shell::invalid_args_message(cmd, "request", record.error()));
                call.set_record(std::move(*record));
                return base::ok();
            }
            call.set_request(*member);
            return base::ok();
        }
        default: return base::ok();
    }
}

// Binds, runs the body and answers once. Runs on the delivering thread for
// synchronous commands and inside the detached task for asynchronous ones.
void run_glue(const CommandInfo& info, const std::shared_ptr<const Entry>& entry, shell::App& app,
              shell::Invocation& inv) {
    Call call(info.name, app, std::move(inv.window), &inv.payload);
    if (info.form == Form::async) call.set_responder(&inv.responder);
    const Params& params = entry ? entry->params : info.params;
    if (auto bound = bind_arguments(params, call, inv.payload); !bound) {
        inv.responder.reject(bound.error());
        return;
    }
    if (!entry) {
        inv.responder.reject(not_available_message(info.name));
        return;
    }
    Result<json> result = base::fail(body_failed_message(info.name));
    try {
        if (entry->caller) {
            if (auto allowed = entry->caller->verify(call); !allowed) {
                inv.responder.reject(std::move(allowed).error());
                return;
            }
        }
        result = entry->body(call);
    } catch (const std::exception&) {
        result = base::fail(body_failed_message(info.name));
    } catch (...) {
        result = base::fail(body_failed_message(info.name));
    }
    if (call.deferred()) return;  // the body answers through the responder it took
    if (result) {
        inv.responder.resolve(std::move(*result));
    } else {
        inv.responder.reject(std::move(result).error());
    }
}

}  // namespace

void register_sync(std::string_view name, Body body, std::optional<Params> params) {
    attach(name, Form::sync, std::move(body), std::move(params));
}
void register_async(std::string_view name, Body body, std::optional<Params> params) {
    attach(name, Form::async, std::move(body), std::move(params));
}
bool is_built(std::string_view name) {
    const CommandInfo* info = find_command(name);
    return info && entry_for(info) != nullptr;
}
void unregister_for_testing(std::string_view name) {
    const CommandInfo* info = find_command(name);
    if (!info) return;
    swap_entry(*info, nullptr);
}

Registration::Registration(Function function) {
    auto& r = registrations();
    std::lock_guard lock(r.mutex);
    r.functions.push_back(function);
}

Status check_row(const Command& command) {
    const std::string name(command.name);
    const CommandInfo* info = find_command(command.name);
    if (!info) return base::fail("no IPC command is named " + name);
    if (info->form != command.form)
        return base::fail("IPC command " + name + " is " +
                          (info->form == Form::sync ? "synchronous" : "asynchronous"));
    if (command.owner != info->owner)
        return base::fail("IPC command " + name + " belongs to subsystem " + std::to_string(info->owner) +
                          ", not " + std::to_string(command.owner));
    if (!command.body) return base::fail("empty body for IPC command " + name);
    if (command.params.kind == Params::Kind::owner)
        return base::fail("IPC command " + name + " declares no arguments");
    if (info->params.kind != Params::Kind::owner && command.params.kind != info->params.kind)
        return base::fail("IPC command " + name + " binds other arguments than its contract row");
    if (command.caller.kind() != Caller::Kind::main_page && command.caller.kind() != Caller::Kind::any &&
        !command.caller.check())
        return base::fail("IPC command " + name + " names a caller rule without its check");
    return base::ok();
}

Registry::Registry() : declared_(command_table().size(), false) {}

void Registry::add(Command command) {
    if (auto valid = check_row(command); !valid) throw std::logic_error(valid.error());
    const CommandInfo& info = *find_command(command.name);
    if (declared_[index_of(&info)])
        throw std::logic_error("IPC command " + std::string(command.name) + " is registered twice");
    declared_[index_of(&info)] = true;
    auto entry = std::make_shared<Entry>();
    entry->body = std::move(command.body);
    entry->params = std::move(command.params);
    entry->caller = command.caller;
    swap_entry(info, std::move(entry));
}

void register_all_commands() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<Registration::Function> functions;
        {
            auto& r = registrations();
            std::lock_guard lock(r.mutex);
            functions = r.functions;
        }
        Registry commands;
        for (auto function : functions) function(commands);
    });
}

namespace testing {

Override::Override(std::string_view name, Body body, std::optional<Params> params, std::optional<Caller> caller)
    : name_(name) {
    const CommandInfo* info = find_command(name);
    if (!info) throw std::logic_error("no IPC command is named " + name_);
    if (!body) throw std::logic_error("empty body for IPC command " + name_);
    auto entry = std::make_shared<Entry>();
    entry->body = std::move(body);
    entry->params = params ? std::move(*params) : info->params;
    entry->caller = caller;
    previous_ = swap_entry(*info, std::move(entry));
}

Override::~Override() {
    swap_entry(*find_command(name_), std::static_pointer_cast<const Entry>(previous_));
}

}  // namespace testing

}  // namespace ipc

namespace run {

namespace shell = platform::shell;

bool invoke_gate(shell::App& app, shell::Invocation invocation) {
    constexpr std::string_view kViewerPrefix = "document-viewer-";
    const std::string& label = invocation.window.label;
    if (label.size() >= kViewerPrefix.size() && std::string_view(label).substr(0, kViewerPrefix.size()) == kViewerPrefix) {
        const std::string& cmd = invocation.command;
        if (cmd != "native_document_viewer_read" && cmd != "native_document_viewer_ready") {
            invocation.responder.reject(std::string(kViewerRefusedMessage));
            return true;
        }
    }
    return invoke_dispatch(app, std::move(invocation));
}

bool invoke_dispatch(shell::App& app, shell::Invocation invocation) {
    const ipc::CommandInfo* info = ipc::find_command(invocation.command);
    if (!info) return false;  // the shell answers with its own not-found text
    auto entry = ipc::entry_for(info);
    if (info->form == ipc::Form::sync) {
        ipc::run_glue(*info, entry, app, invocation);
        return true;
    }
    auto task = std::make_shared<shell::Invocation>(std::move(invocation));
    shell::App handle = app;
    // Each command is a lane of the pool: one command called many times at once
    // never takes every worker from the others.
    app.spawn([info, entry, handle, task]() mutable { ipc::run_glue(*info, entry, handle, *task); },
              std::string(info->name));
    return true;
}

}  // namespace run
