// The tool "clipboard_write": one system clipboard replacement per run, only
// with the exact text the user approved in full.

#include "features/tools/clipboard_write_tool.hpp"

#include "features/clipboard/api/clipboard_review.hpp"
#include "features/clipboard/api/clipboard_write.hpp"
#include "features/tools/api/desktop_continuation.hpp"

namespace native_agent::clipboard_write_tool {

namespace gp = native_global_policy;

namespace {

constexpr std::string_view kEffect =
    "Propose exact system clipboard replacement; separate private full-text approval required";

// The reviewed write, bound to the model and provider of the run; executed
// only through `execute` below.
class ClipboardWriteAction final : public PreparedAction {
public:
    ClipboardWriteAction(native_clipboard_write::Review review, std::string model)
        : review_(std::move(review)), model_(std::move(model)) {}
    // The card before the private review shows no text.
    Json summary() const override {
        Json out = Json::object();
        out["tool"] = "clipboard_write";
        out["effect"] = std::string(kEffect);
        out["bytes"] = review_.bytes();
        out["noPaste"] = true;
        out["noPreviousContentRead"] = true;
        out["noAutomaticBackup"] = true;
        return out;
    }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::empty(); }
    bool reads_only() const override { return false; }
    Result<Json> execute(const ExecCall&) && override { return base::fail(not_available("clipboard_write")); }

    native_clipboard_write::Review review_;
    std::string model_;
};

Result<gp::NativeMainActor*> owner(const OwnerCheckFn& check, bool workflow, bool continuation) {
    if (!check) return base::fail(not_available("clipboard_write"));
    gp::NativeMainActor* actor = TRY(check(OwnerCheck::clipboard_write, workflow, continuation));
    if (!actor) return base::fail(not_available("clipboard_write"));
    return actor;
}

}  // namespace

Result<std::unique_ptr<PreparedAction>> prepare(const PrepareContext& ctx, const Json& args, std::string_view run_id) {
    gp::NativeMainActor* actor =
        TRY(owner(ctx.owner_check, static_cast<bool>(ctx.verify_launch_guard), ctx.previous_run_id.has_value()));
    // The claim comes before the arguments: a refused call still used the run's one attempt.
    TRY(actor->claim_clipboard_write(run_id));
    if (!args.is_object()) return base::fail(std::string(kObjectRequired));
    if (args.size() != 1) return base::fail(std::string(kOnlyText));
    auto text = args.find("text");
    if (text == args.end() || !text->is_string()) return base::fail(std::string(kTextMissing));

    if (!ctx.model) return base::fail(ctx.model.error());
    if (ctx.model->verify) TRY(ctx.model->verify(ctx.storage_root));
    if (!ctx.start_binding) return base::fail(ctx.start_binding.error());
    if (!ctx.delegation_binding) return base::fail(std::string(kProviderChanged));
    auto binding = TRY(ctx.delegation_binding(ctx.model->model_id));
    if (binding != *ctx.start_binding) return base::fail(std::string(kProviderChanged));

    auto review = TRY(native_clipboard_write::Review::create(run_id, text->get<std::string>(), std::move(binding)));
    return std::unique_ptr<PreparedAction>(
        std::make_unique<ClipboardWriteAction>(std::move(review), ctx.model->model_id));
}

Result<Json> execute(ExecuteContext& ctx, PolicyPrepared& call, std::string_view run_id, const CancelFlag& cancel,
                     MonoTime deadline) {
    auto action = std::move(call.prepared.action);
    auto* write = dynamic_cast<ClipboardWriteAction*>(action.get());
    if (!write) return base::fail(not_available("clipboard_write"));
    auto& review = write->review_;
    const bool workflow = static_cast<bool>(ctx.verify_launch_guard);

    TRY(owner(ctx.owner_check, workflow, ctx.continuation_marker));
    Json summary = review.summary();
    const Json* nonce = summary.contains("nonce") ? &summary["nonce"] : nullptr;
    if (!nonce || !nonce->is_string()) return base::fail(std::string(kNonceMissing));
    const std::string nonce_text = nonce->get<std::string>();
    const MonoTime review_deadline = std::min(review.expires(), deadline);
    if (!TRY(native_agent_core::review_clipboard_write(*ctx.run, std::move(summary), review_deadline)))
        return base::fail(std::string(kDenied));

    TRY(owner(ctx.owner_check, workflow, ctx.continuation_marker));
    TRY(call.grant.verify_execution(run_id));
    if (!ctx.delegation_binding) return base::fail(std::string(kRecipientChanged));
    auto binding = TRY(ctx.delegation_binding(write->model_));
    if (binding != review.binding()) return base::fail(std::string(kRecipientChanged));
    std::string text = TRY(review.take(run_id, nonce_text, true, binding, *cancel));

    if (call.continuation) {
        // The desktop-sequence step this write belongs to must still be granted.
        if (!ctx.owner_check) return base::fail(not_available("clipboard_write"));
        TRY(ctx.owner_check(OwnerCheck::semantic, workflow, ctx.continuation_marker));
        TRY(call.continuation->second.verify_execution(run_id));
    }
    gp::NativeMainActor* actor = TRY(owner(ctx.owner_check, workflow, ctx.continuation_marker));
    if (!ctx.policy) return base::fail(ctx.policy.error());
    auto write_grant = TRY((*ctx.policy)->for_clipboard_write(run_id, *actor));
    if (!ctx.clipboard_write) return base::fail(not_available("clipboard_write"));
    Json result = TRY(ctx.clipboard_write(write_grant, write->model_, binding, std::move(text), review_deadline));
    // An accepted write in an opted-in sequence goes on only after a fresh, confirmed observation.
    auto continuation = run_worker::continuation_context(ctx, call.grant, run_id, cancel, deadline);
    return run_worker::continue_after_accept(continuation, call.continuation, "clipboard_write",
                                             "clipboardWriteAccepted", std::move(result));
}

}  // namespace native_agent::clipboard_write_tool
