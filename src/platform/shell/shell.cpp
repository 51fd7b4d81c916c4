#include "platform/shell/shell.hpp"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/thread.hpp"

namespace platform::shell {

std::string command_not_found_message(std::string_view command) {
    return "command " + std::string(command) + " not found";
}
std::string missing_key_message(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string bytes_payload_message(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// ---------------------------------------------------------------------------
// Verbatim JSON

namespace {
constexpr std::uint64_t kVerbatimSubtype = 0x56;  // 'V'

bool is_verbatim(const nlohmann::json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kVerbatimSubtype;
}
std::string verbatim_text(const nlohmann::json& v) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
}
void dump_into(std::string& out, const nlohmann::json& v) {
    if (is_verbatim(v)) {
        out += verbatim_text(v);
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            out += nlohmann::json(k).dump();
            out += ':';
            dump_into(out, e);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            dump_into(out, e);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}
}  // namespace

nlohmann::json verbatim_json(std::string compact_text) {
    return nlohmann::json::binary(std::vector<std::uint8_t>(compact_text.begin(), compact_text.end()),
                                  kVerbatimSubtype);
}

std::string dump_json(const nlohmann::json& value) {
    std::string out;
    dump_into(out, value);
    return out;
}

nlohmann::json resolve_verbatim(const nlohmann::json& v) {
    if (is_verbatim(v)) return nlohmann::json::parse(verbatim_text(v), nullptr, false);
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, e] : v.items()) out[k] = resolve_verbatim(e);
        return out;
    }
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(resolve_verbatim(e));
        return out;
    }
    return v;
}

// ---------------------------------------------------------------------------
// Responder

struct Responder::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    void answer(Outcome outcome, nlohmann::json value) {
        if (answered.exchange(true)) return;  // a second answer is a bug of the caller; drop it
        if (sink) sink(outcome, std::move(value));
    }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}
Responder::Responder(Responder&& other) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->answered.load())
            state_->answer(Outcome::dropped, "command " + state_->command + " was not answered");
        state_ = std::move(other.state_);
    }
    return *this;
}
Responder::~Responder() {
    if (state_ && !state_->answered.load())
        state_->answer(Outcome::dropped, "command " + state_->command + " was not answered");
}
void Responder::resolve(nlohmann::json value) {
    if (state_) state_->answer(Outcome::resolved, std::move(value));
}
void Responder::reject(nlohmann::json value) {
    if (state_) state_->answer(Outcome::rejected, std::move(value));
}
bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---------------------------------------------------------------------------
// App

struct App::Core {
    std::shared_ptr<Backend> backend;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<std::string> facilities;
    PageLoadHook page_load;
    SetupHook setup;
    InvokeHandler invoke;
    RunEventHook run_event;
    Spawner spawner;
};

Backend& App::backend() const { return *core_->backend; }

void* App::find_state(std::type_index type) const {
    for (auto& [t, v] : core_->states)
        if (t == type) return v.get();
    return nullptr;
}
void* App::state_ptr(std::type_index type) const {
    void* p = find_state(type);
    if (!p) throw std::logic_error(std::string("state not managed: ") + type.name());
    return p;
}
std::vector<std::type_index> App::state_order() const {
    std::vector<std::type_index> out;
    for (auto& [t, v] : core_->states) out.push_back(t);
    return out;
}
std::vector<std::string> App::facilities() const { return core_->facilities; }

std::optional<Window> App::get_window(std::string_view label) const {
    if (!core_->backend->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}
Result<Window> App::create_window(const WindowConfig& config) const {
    TRY(core_->backend->create_window(config));
    return Window(*this, config.label);
}
std::vector<std::string> App::window_labels() const { return core_->backend->window_labels(); }
void App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
    core_->backend->emit(label, event, payload);
}
void App::emit(std::string_view event, const nlohmann::json& payload) const {
    core_->backend->emit({}, event, payload);
}
Result<std::filesystem::path> App::app_data_dir() const { return core_->backend->app_data_dir(); }
Result<std::optional<Monitor>> App::primary_monitor() const { return core_->backend->primary_monitor(); }

void App::exit(int code) const { core_->backend->request_exit(code); }

void App::run_on_main_thread(std::function<void()> fn) const { core_->backend->post(std::move(fn)); }

void App::spawn(std::function<void()> task, std::string lane) const {
    if (core_->spawner) {
        core_->spawner(std::move(task), std::move(lane));
    } else {
        // No spawner configured (a bare shell in tests): a thread of its own.
        auto thread = base::spawn_thread({.name = "tav-task"}, std::move(task));
        if (thread) thread->detach();
    }
}

bool App::invoke(Invocation invocation) const {
    if (!core_->invoke) return false;
    App self = *this;
    return core_->invoke(self, std::move(invocation));
}
void App::page_loaded(std::string_view label, PageLoadPhase phase) const {
    if (core_->page_load) core_->page_load(Window(*this, std::string(label)), phase);
}
bool App::run_event(const RunEvent& event) const {
    RunEventControl control;
    App self = *this;
    if (core_->run_event) core_->run_event(self, event, control);
    bool refusable = event.kind == RunEvent::Kind::exit_requested ||
                     event.kind == RunEvent::Kind::window_close_requested;
    return refusable && control.refused();
}
Status App::setup() const {
    if (!core_->setup) return base::ok();
    App self = *this;
    return core_->setup(self);
}

// ---------------------------------------------------------------------------
// Window

Result<std::string> Window::url() const { return app_.backend().url(label_); }
Result<bool> Window::is_visible() const { return app_.backend().is_visible(label_); }
Status Window::show() const { return app_.backend().show(label_); }
Status Window::hide() const { return app_.backend().hide(label_); }
Status Window::unminimize() const { return app_.backend().unminimize(label_); }
Status Window::set_focus() const { return app_.backend().set_focus(label_); }
Status Window::set_resizable(bool r) const { return app_.backend().set_resizable(label_, r); }
Status Window::set_min_size(double w, double h) const { return app_.backend().set_min_size(label_, w, h); }
Status Window::set_size(double w, double h) const { return app_.backend().set_size(label_, w, h); }
Status Window::center() const { return app_.backend().center(label_); }
Status Window::close() const { return app_.backend().close(label_); }
Result<std::optional<Monitor>> Window::current_monitor() const { return app_.backend().current_monitor(label_); }
Result<std::optional<Monitor>> Window::primary_monitor() const { return app_.backend().primary_monitor(); }
void Window::emit(std::string_view event, const nlohmann::json& payload) const {
    app_.backend().emit(label_, event, payload);
}

// ---------------------------------------------------------------------------
// Builder

Builder::Builder() : core_(std::make_shared<App::Core>()) {}

void Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
    for (auto& [t, v] : core_->states)
        if (t == type) throw std::logic_error(std::string("state managed twice: ") + type.name());
    core_->states.emplace_back(type, std::move(value));
}
Builder& Builder::facility(std::string name) {
    core_->facilities.push_back(std::move(name));
    return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
    core_->page_load = std::move(hook);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    core_->setup = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    core_->invoke = std::move(handler);
    return *this;
}
Builder& Builder::run_event_hook(RunEventHook hook) {
    core_->run_event = std::move(hook);
    return *this;
}
Builder& Builder::spawner(Spawner spawner) {
    core_->spawner = std::move(spawner);
    return *this;
}

Result<App> Builder::build(std::shared_ptr<Backend> backend, std::vector<WindowConfig> windows) {
    if (!backend) return base::fail("no window back end");
    core_->backend = std::move(backend);
    for (const auto& w : windows) TRY(core_->backend->create_window(w));
    return App(core_);
}

int run(App& app) { return app.backend().run(app); }

}  // namespace platform::shell
