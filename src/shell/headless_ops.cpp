#include "shell/headless_ops.hpp"

#include "ipc/ipc.hpp"

namespace run {

using nlohmann::json;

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
}

}  // namespace run
