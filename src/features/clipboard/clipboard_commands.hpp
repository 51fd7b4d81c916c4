#pragma once
// The one private clipboard request at a time: its session (record, cancel
// flag and the application's execution admission for the request's whole
// life), the slot that holds it, its binding to the selected model and run
// policy, and the begin and cancel commands with the request's watchdog.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "features/clipboard/clipboard_import.hpp"
#include "core/vault/storage_paths.hpp"
#include "core/tools/execution_admission.hpp"

namespace native_clipboard_commands {

inline constexpr std::string_view kIngress = "clipboard-preview-ingress";
inline constexpr std::string_view kUnavailable = "Private request unavailable";
inline constexpr std::string_view kBusy = "Finish or cancel the current private clipboard request";
inline constexpr std::string_view kNoRequest = "Exact private Main request unavailable";
inline constexpr std::string_view kUnsupportedRecipient = "Unsupported clipboard recipient";
inline constexpr std::string_view kApiKeyRequired = "Configured API key required";
inline constexpr std::string_view kIngressRequired = "Direct Main ingress required";

struct Session {
    std::string run_id;
    std::shared_ptr<std::atomic<bool>> cancel;
    base::Poisonable<native_clipboard_import::Import> record;
    base::Poisonable<std::optional<shared_execution_admission::Lease>> lease;

    Session(std::string id, std::shared_ptr<std::atomic<bool>> flag, native_clipboard_import::Import import,
            shared_execution_admission::Lease held)
        : run_id(std::move(id)),
          cancel(std::move(flag)),
          record(std::in_place, std::move(import)),
          lease(std::in_place, std::move(held)) {}
};

namespace slot {
base::Poisonable<std::shared_ptr<Session>>& S();
}

Result<native_clipboard_import::Binding> binding(const types::StoragePaths& paths, std::string_view ingress);
std::string recipient(const native_clipboard_import::Binding& binding);
Result<std::shared_ptr<Session>> get(std::string_view run_id);
void finish(const std::shared_ptr<Session>& session);


}  // namespace native_clipboard_commands
