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

namespace {

struct Entry {
    Body body;
    Params params;
};

struct Registry {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<const Entry>> entries;  // by table index
    Registry() : entries(command_table().size()) {}
};

Registry& registry() {
    static Registry r;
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

void attach(std::string_view name, Form form, Body body, std::optional<Params> params) {
    const CommandInfo* info = find_command(name);
    if (!info) throw std::logic_error("no IPC command is named " + std::string(name));
    if (info->form != form)
        throw std::logic_error("IPC command " + std::string(name) + " is " +
                               (info->form == Form::sync ? "synchronous" : "asynchronous"));
    if (!body) throw std::logic_error("empty body for IPC command " + std::string(name));
    auto entry = std::make_shared<Entry>();
    entry->body = std::move(body);
    entry->params = params ? std::move(*params) : info->params;
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.entries[index_of(info)] = std::move(entry);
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
            Result<json> bound = params.reader ? params.reader(*member)
                                 : params.schema ? read_record(*params.schema, *member)
                                                 : Result<json>(*member);
            if (!bound) return base::fail(shell::invalid_args_message(cmd, "request", bound.error()));
            call.set_request(std::move(*bound));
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
        result = entry->body(call);
    } catch (const std::exception&) {
        result = base::fail(body_failed_message(info.name));
    } catch (...) {
        result = base::fail(body_failed_message(info.name));
    }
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
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.entries[index_of(info)].reset();
}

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
    app.spawn([info, entry, handle, task]() mutable { ipc::run_glue(*info, entry, handle, *task); });
    return true;
}

}  // namespace run
