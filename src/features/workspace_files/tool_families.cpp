// The workspace file families attached to the routers: "workspace_read"
// (an approved immutable snapshot of a Documents or Downloads file).

#include "core/tools/tool_family.hpp"
#include "features/workspace_files/api/external_read.hpp"

namespace {

using native_agent::ArmCall;
using native_agent::ExecCall;
using native_agent::Json;

const std::atomic<bool>& flag(const native_agent::CancelFlag& cancel) {
    static const std::atomic<bool> kNever{false};
    return cancel ? *cancel : kNever;
}

class ReadAction final : public native_agent::PreparedAction {
public:
    explicit ReadAction(native_external_read::PreparedRead read) : read_(std::move(read)) {}
    Json summary() const override { return read_.approval_summary(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::catch_all(); }
    bool reads_only() const override { return false; }
    Result<Json> execute(const ExecCall& call) && override {
        return std::move(read_).execute(call.run_id, flag(call.cancel), call.deadline);
    }

private:
    native_external_read::PreparedRead read_;
};

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_read(const ArmCall& call) {
    auto args = TRY(native_external_read::arguments(call.args));
    auto folder = TRY(call.run.resolve_folder(args.folder));
    auto read = TRY(native_external_read::PreparedRead::prepare(folder.string(), call.run_id, call.args,
                                                                flag(call.run.cancel()),
                                                                call.run.now() + std::chrono::seconds(10)));
    return std::make_unique<ReadAction>(std::move(read));
}

}  // namespace

// The arms this feature attaches to the routers.
const native_agent::FamilyRegistration kFamilies{[] {
    native_agent::register_family({native_agent::Variant::Read, &prepare_read});
}};
