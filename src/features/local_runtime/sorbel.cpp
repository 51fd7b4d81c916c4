#include "features/local_runtime/api/sorbel.hpp"

namespace native_sorbel::backend {

Result<bool> selected() { return false; }

std::string fingerprint() { return "disabled"; }

std::optional<Session> take_parked() { return std::nullopt; }

void park(Session) {}

nlohmann::json status(const types::StoragePaths&) {
    auto sel = selected();
    nlohmann::json s = nlohmann::json::object();
    s["supported"] = false;
    s["installedAttempts"] = nlohmann::json::array();
    s["selected"] = sel ? *sel : false;
    s["mode"] = "gemma4-e4b";
    s["textOnly"] = true;
    s["hardwareCheckedAtStart"] = true;
    s["hardwareVerified"] = false;
    s["persistentSelection"] = false;
    s["detail"] =
        "Windows ARM64 opt-in build only. Explicit SDK install and backend selection required. HTP0 and model load "
        "checked on start; missing VC++ ARM64/OpenCL/HTP system driver dependencies fail with no fallback or "
        "automatic driver install. This process-local choice resets on app restart.";
    return s;
}

}  // namespace native_sorbel::backend
