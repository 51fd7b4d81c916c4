#include "app/headless_ops.hpp"

#include "core/ipc/ipc.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/default_browser.hpp"
#include "platform/location.hpp"

namespace run {

using nlohmann::json;

namespace {

// Scripts one simulated platform service: {"op":"simulate","service":NAME,...}.
Result<json> simulate(platform::shell::App&, const json& line) {
    auto it = line.find("service");
    if (it == line.end() || !it->is_string()) return base::fail("simulate needs a string member `service`");
    const std::string& service = it->get_ref<const std::string&>();
    if (service == "location") {
        auto svc = platform::location::service();
        auto* sim = dynamic_cast<platform::location::SimulatedService*>(svc.get());
        if (!sim) return base::fail("the location service is not simulated");
        TRY(sim->apply(line));
        return json{{"permissionRequests", sim->permission_requests()},
                    {"fixRequests", sim->fix_requests()},
                    {"settingsOpened", sim->settings_opened()}};
    }
    if (service == "default_browser") {
        namespace db = platform::default_browser;
        auto current = db::provider();
        auto sim = std::dynamic_pointer_cast<db::SimulatedProvider>(current);
        if (!sim) {
            sim = std::make_shared<db::SimulatedProvider>();
            db::set_provider(sim);
        }
        TRY(sim->apply(line));
        return json{{"opened", sim->opened()}, {"queries", sim->queries()}};
    }
    if (service == "clipboard") {
        // {"text": "…"} or {"text": null} sets the clipboard; without "text" it is only read.
        namespace cb = platform::clipboard;
        auto sim = std::dynamic_pointer_cast<cb::SimulatedPasteboard>(cb::pasteboard());
        if (!sim) return base::fail("the clipboard is not simulated");
        if (auto text = line.find("text"); text != line.end()) {
            if (text->is_string()) sim->set_text(text->get<std::string>());
            else if (text->is_null()) sim->set_text(std::nullopt);
            else return base::fail("clipboard `text` must be a string or null");
        }
        auto current = sim->text();
        return json{{"text", current ? json(*current) : json(nullptr)}, {"writes", sim->sets()}};
    }
    return base::fail("unknown simulated service `" + service + "`");
}

}  // namespace

void add_headless_operations(platform::shell::HeadlessBackend& backend) {
    backend.add_operation("commands", [](platform::shell::App&, const json&) -> Result<json> {
        json list = json::array();
        for (const auto& c : ipc::command_table()) {
            list.push_back({{"name", c.name},
                            {"form", c.form == ipc::Form::sync ? "sync" : "async"},
                            {"owner", c.owner},
                            {"built", ipc::is_built(c.name)}});
        }
        return list;
    });
    backend.add_operation("simulate", &simulate);
}

}  // namespace run
