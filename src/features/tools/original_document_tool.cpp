// The tool "open_existing_document": two private local reviews around a pin
// of the file the user picked; the model never sees a path or contents.

#include "features/tools/original_document_tool.hpp"

#include "base/uuid.hpp"
#include "features/tools/local_review_checks.hpp"
#include "features/workspace_files/api/existing_file_pin.hpp"
#include "features/workspace_files/api/existing_file_reveal_choice.hpp"
#include "features/workspace_files/api/file_reviews.hpp"

namespace native_agent::original_document_tool {

namespace {

constexpr std::string_view kTool = "open_existing_document";
constexpr std::string_view kReviewKind = "open_document_local";
constexpr std::chrono::seconds kReviewWindow{120};

// Carries nothing: the user chooses the file during the execution.
class OriginalDocumentAction final : public PreparedAction {
public:
    Json summary() const override {
        Json out = Json::object();
        out["tool"] = std::string(kTool);
        out["effect"] = std::string(kEffect);
        return out;
    }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::empty(); }
    bool reads_only() const override { return false; }
    Result<Json> execute(const ExecCall&) && override { return base::fail(not_available(kTool)); }
};

Status owner(const OwnerCheckFn& check, bool workflow, bool continuation) {
    if (!check) return base::fail(not_available(kTool));
    TRY(check(OwnerCheck::existing_reveal, workflow, continuation));
    return base::ok();
}

const std::atomic<bool>& flag(const CancelFlag& cancel) {
    static const std::atomic<bool> kNever{false};
    return cancel ? *cancel : kNever;
}

}  // namespace

Result<std::unique_ptr<PreparedAction>> prepare(const PrepareContext& ctx, const Json& args) {
    TRY(owner(ctx.owner_check, static_cast<bool>(ctx.verify_launch_guard), ctx.previous_run_id.has_value()));
    if (!args.is_object() || !args.empty()) return base::fail(std::string(kEmptyOnly));
    return std::unique_ptr<PreparedAction>(std::make_unique<OriginalDocumentAction>());
}

Result<Json> execute(ExecuteContext& ctx, PolicyPrepared& call, std::string_view run_id, const CancelFlag& cancel,
                     MonoTime deadline) {
    auto consumed = std::move(call.prepared.action);
    TRY(owner(ctx.owner_check, static_cast<bool>(ctx.verify_launch_guard), ctx.continuation_marker));
    if (!ctx.start_binding) return base::fail(ctx.start_binding.error());
    if (!ctx.model) return base::fail(ctx.model.error());
    const MonoTime review_deadline = std::min(base::mono_now() + kReviewWindow, deadline);
    const local_review::RecheckTexts texts{OwnerCheck::existing_reveal, kProviderChanged};
    auto recheck = [&] { return local_review::recheck(ctx, call, run_id, review_deadline, texts); };

    TRY(recheck());
    Json request = Json::object();
    request["phase"] = "select";
    request["nonce"] = base::uuid_v4();
    request["notice"] = std::string(kSelectNotice);
    auto answer = TRY(native_agent_core::review_local_file(*ctx.run, kReviewKind, std::move(request), review_deadline));
    if (!answer) return base::fail(std::string(kSelectionDenied));

    TRY(recheck());
    TRY(native_existing_file_reveal::choice(*answer));
    const std::string word = (*answer)["folder"].get<std::string>();
    const std::string relative = (*answer)["path"].get<std::string>();
    if (!ctx.resolve_folder) return base::fail(std::string(kHostFolder));
    auto folder = ctx.resolve_folder(word);
    if (!folder) return base::fail(std::string(kHostFolder));
    auto pin = native_existing_file_reveal_pin::platform::Pin::prepare(folder->string(), relative, flag(cancel),
                                                                      review_deadline);
    if (!pin) return base::fail(std::string(kTargetUnavailable));

    TRY(recheck());
    TRY(pin->verify(flag(cancel), review_deadline));
    // The opener of original documents is not part of this build: nothing
    // was opened, and the user's file was only inspected.
    return base::fail(not_available(kTool));
}

}  // namespace native_agent::original_document_tool
