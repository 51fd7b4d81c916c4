// The "workspace_edit_copy" family attached to the routers: a new edited copy
// of a workspace text file, made from an approved snapshot of the source.

#include "core/tools/tool_family.hpp"
#include "features/recoverable_files/external_edit_copy.hpp"

namespace {

using native_agent::ArmCall;
using native_agent::ExecCall;
using native_agent::Json;

// The module is given the preparation window alone, not the run deadline.
constexpr std::chrono::seconds kPrepareWindow{10};

const std::atomic<bool>& flag(const native_agent::CancelFlag& cancel) {
    static const std::atomic<bool> kNever{false};
    return cancel ? *cancel : kNever;
}

class EditCopyAction final : public native_agent::PreparedAction {
public:
    explicit EditCopyAction(native_external_edit_copy::PreparedEditCopy copy) : copy_(std::move(copy)) {}
    Json summary() const override { return copy_.approval_summary(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::catch_all(); }
    bool reads_only() const override { return false; }
    Result<Json> execute(const ExecCall& call) && override {
        return std::move(copy_).execute(call.run_id, flag(call.cancel), call.deadline);
    }

private:
    native_external_edit_copy::PreparedEditCopy copy_;
};

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_edit_copy(const ArmCall& call) {
    auto args = TRY(native_external_edit_copy::arguments(call.args));
    auto folder = TRY(call.run.resolve_folder(args.folder));
    auto copy = TRY(native_external_edit_copy::PreparedEditCopy::prepare(
        folder.string(), call.run_id, call.args, flag(call.run.cancel()), call.run.now() + kPrepareWindow));
    return std::make_unique<EditCopyAction>(std::move(copy));
}

}  // namespace

const native_agent::FamilyRegistration kEditCopyFamily{[] {
    native_agent::register_family({native_agent::Variant::EditCopy, &prepare_edit_copy});
}};
