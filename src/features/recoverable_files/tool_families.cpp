// The recoverable-file families attached to the routers:
// "workspace_replace_preserved", "workspace_edit_original_content" and
// "workspace_quarantine_preserved".

#include "core/tools/tool_family.hpp"
#include "features/recoverable_files/external_replace.hpp"
#include "features/recoverable_files/inode_edit.hpp"
#include "features/recoverable_files/quarantine_tool.hpp"

namespace {

using native_agent::ArmCall;
using native_agent::ExecCall;
using native_agent::Json;

constexpr std::string_view kInodeEditContinuation = "Original-object content edit requires a new direct Main review";
constexpr std::string_view kQuarantineContinuation = "Quarantine requires a new direct Main review";

const std::atomic<bool>& flag(const native_agent::CancelFlag& cancel) {
    static const std::atomic<bool> kNever{false};
    return cancel ? *cancel : kNever;
}

// Every local-file change takes the catch-all scope and counts as a change.
template <class T>
class FileAction final : public native_agent::PreparedAction {
public:
    explicit FileAction(T prepared) : prepared_(std::move(prepared)) {}
    Json summary() const override {
        if constexpr (requires(const T& t) { t.approval_summary(); }) return prepared_.approval_summary();
        else return prepared_.summary();
    }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::catch_all(); }
    bool reads_only() const override { return false; }
    Result<Json> execute(const ExecCall& call) && override {
        return std::move(prepared_).execute(call.run_id, flag(call.cancel), call.deadline);
    }

private:
    T prepared_;
};

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_replace(const ArmCall& call) {
    auto args = TRY(native_external_replace::arguments(call.args));
    auto folder = TRY(call.run.resolve_folder(args.folder));
    auto prepared = TRY(native_external_replace::PreparedReplace::prepare(
        folder.string(), call.run_id, call.args, flag(call.run.cancel()), call.run.now() + std::chrono::seconds(10)));
    return std::make_unique<FileAction<native_external_replace::PreparedReplace>>(std::move(prepared));
}

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_inode_edit(const ArmCall& call) {
    if (call.run.continuation()) return base::fail(std::string(kInodeEditContinuation));
    auto args = TRY(native_external_replace::arguments(call.args));
    auto folder = TRY(call.run.resolve_folder(args.folder));
    auto prepared = TRY(native_inode_edit::Prepared::prepare(folder.string(), args.path, call.run_id,
                                                             args.expected_sha256, args.old_text, args.new_text,
                                                             flag(call.run.cancel()), call.run.module_deadline()));
    return std::make_unique<FileAction<native_inode_edit::Prepared>>(std::move(prepared));
}

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_quarantine(const ArmCall& call) {
    if (call.run.continuation()) return base::fail(std::string(kQuarantineContinuation));
    auto word = TRY(native_quarantine_tool::folder(call.args));
    auto folder = TRY(call.run.resolve_folder(word));
    auto prepared = TRY(native_quarantine_tool::Prepared::prepare(folder.string(), call.args, call.run_id,
                                                                  flag(call.run.cancel()), call.run.module_deadline()));
    return std::make_unique<FileAction<native_quarantine_tool::Prepared>>(std::move(prepared));
}

}  // namespace

// The arms this feature attaches to the routers.
const native_agent::FamilyRegistration kFamilies{[] {
    native_agent::register_family({native_agent::Variant::Replace, &prepare_replace});
    native_agent::register_family({native_agent::Variant::InodeEdit, &prepare_inode_edit});
    native_agent::register_family({native_agent::Variant::Quarantine, &prepare_quarantine});
}};
