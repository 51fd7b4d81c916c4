#pragma once
// The agent tools of this subsystem, one registry line each, for the tool
// prepare and execute routers: prepare from the model's arguments, show the
// summary for approval, and execute exactly what was prepared after approval.
//
//   auto entry = web_tools::find("web_fetch");
//   auto call = TRY(entry->prepare(args));       // refusals are the tool's error
//   show(call->summary());                       // the approval card
//   ... after approval, on a blocking thread:
//   auto result = call->execute(cancel, deadline);

#include <memory>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/web_fetch/agent_web_fetch.hpp"

namespace web_tools {

// A prepared, immutable tool call.
class PreparedCall {
public:
    virtual ~PreparedCall() = default;
    virtual nlohmann::json summary() const = 0;
    // Blocks its thread; results are marked untrusted for the model.
    virtual Result<nlohmann::json> execute(const native_agent_web_fetch::CancelFlag& cancel,
                                           native_agent_web_fetch::Deadline deadline) const = 0;
};

struct ToolEntry {
    std::string_view name;
    Result<std::shared_ptr<const PreparedCall>> (*prepare)(const nlohmann::json& args);
};

// "web_fetch" and "web_search".
std::span<const ToolEntry> entries();
const ToolEntry* find(std::string_view name);

}  // namespace web_tools
