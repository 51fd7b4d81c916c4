// The window command that inspects, read-only, what a preserved replace left
// behind.

#include <chrono>
#include <exception>

#include "base/json_record.hpp"
#include "core/ipc/ipc.hpp"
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
    const auto& req = call.record<InspectRequest>();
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

namespace {

const ipc::Registration registered([](ipc::Registry& commands) {
    commands.add({"native_replace_recovery_inspect", ipc::Form::async, /*recoverable file modification*/ 16,
                  ipc::Caller::main_page(), ipc::Params::record<InspectRequest>(), native_replace_recovery_inspect});
});

}  // namespace

}  // namespace native_replace_recovery_commands
