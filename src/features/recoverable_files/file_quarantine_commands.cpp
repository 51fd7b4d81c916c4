#include "features/recoverable_files/file_quarantine_commands.hpp"

#include <chrono>
#include <exception>

#include "base/json_record.hpp"
#include "core/ipc/ipc.hpp"
#include "core/ipc/requests.hpp"
#include "core/run/run_slot.hpp"
#include "platform/fs/user_dirs.hpp"
#include "core/quit/shutdown.hpp"
#include "core/tools/execution_admission.hpp"

namespace native_file_quarantine_commands {

TAVLINOR_RECORD(Request,
    json::field("folder", &Self::folder),
    json::field("path", &Self::path),
    json::field("archiveId", &Self::archive_id),
    json::field("acceptFileRead", &Self::accept_file_read));

namespace pending {
const native_browser_ui_approval::Registry<native_file_quarantine::Prepared>& R() {
    static const native_browser_ui_approval::Registry<native_file_quarantine::Prepared> r{
        native_browser_ui_approval::SlotId::file_quarantine};
    return r;
}
}  // namespace pending

namespace {

using native_file_quarantine::Prepared;

Result<nlohmann::json> prepare(ipc::Call& call) {
    const auto& req = call.record<Request>();
    if (!req.accept_file_read) return base::fail("Explicit current selected data-file read/hash review required");
    if (req.folder != "documents" && req.folder != "downloads") return base::fail("Host Documents/Downloads only");
    std::string root = TRY(platform::fs::user_folder(req.folder));
    try {
        auto nonce = TRY(pending::R().prepare_admitted([&]() -> Result<Prepared> {
            auto lease = TRY(native_agent::begin_settings());
            static const file_text::CancelFlag never{false};
            return Prepared::prepare(root, req.folder, req.path, req.archive_id, never,
                                     file_text::now() + std::chrono::seconds(10));
        }));
        auto summary = TRY(pending::R().inspect(nonce));
        nlohmann::json reply = nlohmann::json::object();
        reply["nonce"] = nonce;
        reply["summary"] = summary;
        return reply;
    } catch (const std::exception&) {
        return base::fail("File preview stopped; no source move authorized");
    }
}

Result<nlohmann::json> confirm(ipc::Call& call) {
    std::string nonce = call.request()["nonce"].get<std::string>();
    try {
        auto claimed = TRY(pending::R().claim_admitted(nonce));
        native_browser_ui_approval::Done done{pending::R(), nonce};
        auto lease = native_agent::begin_settings();
        if (!lease) return base::fail(lease.error());
        return std::move(claimed.value).execute(*claimed.cancel, file_text::now() + std::chrono::seconds(15));
    } catch (const std::exception&) {
        return base::fail(
            "File movement outcome uncertain; inspect all recovery paths shown in the approval. No automatic "
            "retry/rollback");
    }
}

Result<nlohmann::json> cancel(ipc::Call& call) {
    auto status = TRY(pending::R().cancel(call.request()["nonce"].get<std::string>()));
    nlohmann::json reply = nlohmann::json::object();
    reply["status"] = std::string(status);
    reply["notice"] = kCancelNotice;
    return reply;
}

constexpr std::uint8_t kOwner = 16;  // recoverable file modification

const ipc::Registration registered([](ipc::Registry& commands) {
    const auto main_page = ipc::Caller::main_page();
    commands.add({"native_file_quarantine_prepare", ipc::Form::async, kOwner, main_page,
                  ipc::Params::record<Request>(), prepare});
    commands.add({"native_file_quarantine_confirm", ipc::Form::async, kOwner, main_page,
                  ipc::Params::record<ipc::requests::Nonce>(), confirm});
    commands.add({"native_file_quarantine_cancel", ipc::Form::sync, kOwner, main_page,
                  ipc::Params::record<ipc::requests::Nonce>(), cancel});
});

}  // namespace
}  // namespace native_file_quarantine_commands
