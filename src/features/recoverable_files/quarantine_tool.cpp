#include "features/recoverable_files/quarantine_tool.hpp"

namespace native_quarantine_tool {

namespace {

struct Args {
    std::string folder, path, expected_sha256;
};

// Exactly the three string members; anything else fails to read.
Result<Args> read_args(const nlohmann::json& args) {
    if (!args.is_object() || args.size() != 3) return base::fail("Exact quarantine arguments required");
    for (auto* k : {"folder", "path", "expected_sha256"})
        if (!args.contains(k) || !args[k].is_string()) return base::fail("Exact quarantine arguments required");
    return Args{args["folder"], args["path"], args["expected_sha256"]};
}

}  // namespace

Result<std::string> folder(const nlohmann::json& args) {
    auto a = TRY(read_args(args));
    bool hex = a.expected_sha256.size() == 64;
    for (char c : a.expected_sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if ((a.folder != "documents" && a.folder != "downloads") || !hex)
        return base::fail("Host folder and lowercase SHA256 required");
    return a.folder;
}

Result<Prepared> Prepared::prepare(const std::string& host_root, const nlohmann::json& args, std::string_view run_id,
                                   const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    std::string label = TRY(folder(args));
    if (run_id.empty() || run_id.size() > 128) return base::fail("Invalid Main run binding");
    auto a = read_args(args);
    if (!a) return base::fail("Invalid exact arguments");
    auto inner = TRY(native_file_quarantine::Prepared::prepare(host_root, label, a->path, std::nullopt, cancel, deadline));
    auto s = inner.summary();
    if (!s["sha256"].is_string() || s["sha256"] != a->expected_sha256)
        return base::fail("Selected source hash changed; no quarantine effect");
    Prepared p(std::move(inner));
    p.run_ = std::string(run_id);
    return p;
}

nlohmann::json Prepared::summary() const {
    auto s = inner_.summary();
    s["tool"] = "workspace_quarantine_preserved";
    s["modelResultDisclosure"] =
        "After approval, successful result paths, original identity/hash/size, archive locations and status are "
        "returned to the current model provider, including a configured API provider. File contents are not returned. "
        "Approve only if you agree to this metadata transmission.";
    s["restorationAuthorized"] = false;
    s["requiresFreshEffectApproval"] = true;
    return s;
}

Result<nlohmann::json> Prepared::execute(std::string_view run_id, const file_text::CancelFlag& cancel,
                                         file_text::Deadline deadline) && {
    Prepared self = std::move(*this);
    if (run_id != self.run_) return base::fail("Quarantine approval belongs to another run");
    return std::move(self.inner_).execute(cancel, deadline);
}

}  // namespace native_quarantine_tool
