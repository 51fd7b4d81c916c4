// The window command that inspects, read-only, what a preserved replace left
// behind.

#include <chrono>
#include <exception>

#include "base/json_record.hpp"
#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "platform/fs/user_dirs.hpp"
#include "features/recoverable_files/replace_recovery.hpp"

namespace native_replace_recovery_commands {

struct InspectRequest {
    std::string folder;
    std::string operation;
    std::string target;
};
TAVLINOR_RECORD(InspectRequest,
    json::field("folder", &Self::folder),
    json::field("operation", &Self::operation),
    json::field("target", &Self::target));

Result<nlohmann::json> native_replace_recovery_inspect(ipc::Call& call) {
    auto req = TRY(base::json::read_request<InspectRequest>(call.request()));
    TRY(native_agent::verify_main(call.window()));
    if (req.folder != "documents" && req.folder != "downloads")
        return base::fail("Only Documents/Downloads folders are supported");
    std::string host = TRY(platform::fs::user_folder(req.folder));
    try {
        return native_replace_recovery::inspect(host, req.folder, req.operation, req.target,
                                                file_text::now() + std::chrono::seconds(5));
    } catch (const std::exception&) {
        return base::fail("Recovery inspection worker stopped; no automatic retry");
    }
}

}  // namespace native_replace_recovery_commands

void register_replace_recovery_commands() {
    namespace c = native_replace_recovery_commands;
    ipc::register_async("native_replace_recovery_inspect", c::native_replace_recovery_inspect,
                        ipc::Params::typed<c::InspectRequest>());
}
