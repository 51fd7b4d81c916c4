// The built-in tools' family: "read", "write", "edit", "command" and
// "process" in the native workspace. Names outside these five that reach it
// (the driver's own task_plan, agent and tool_schema) are refused by the
// built-in preparation.

#include "core/tools/tool_family.hpp"
#include "features/tools/agent_tools.hpp"

namespace {

namespace nat = native_agent_tools;
using native_agent::ArmCall;
using native_agent::ExecCall;
using native_agent::Json;

class NativeToolAction final : public native_agent::PreparedAction {
public:
    explicit NativeToolAction(nat::PreparedNativeTool prepared) : prepared_(std::move(prepared)) {}
    Json summary() const override { return prepared_.approval_summary(); }
    native_action_resources::Scope scope() const override { return prepared_.resources(); }
    bool reads_only() const override { return std::holds_alternative<nat::ReadPage>(prepared_.operation()); }
    bool keeps_lease() const override { return started_job_; }
    Result<Json> execute(const ExecCall& call) && override {
        const bool starts_job = std::holds_alternative<nat::ProcessStartOp>(prepared_.operation());
        auto result = std::move(prepared_).execute_with_jobs(call.run_id, call.cancel, call.run.jobs());
        started_job_ = starts_job && result.has_value();
        return result;
    }

private:
    nat::PreparedNativeTool prepared_;
    bool started_job_ = false;
};

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_native_tool(const ArmCall& call) {
    const auto& root = call.run.workspace_root();
    if (!root) return base::fail(native_agent::not_available(call.tool));
    auto prepared = TRY(nat::prepare_native_tool_with_read_budget(*root, call.run_id, call.tool, call.args,
                                                                  call.run.read_budget()));
    if (call.run.code_backup()) prepared.set_backup_folder(call.run.storage_root() / "native-code-backups");
    return std::make_unique<NativeToolAction>(std::move(prepared));
}

}  // namespace

// The arms this feature attaches to the routers.
const native_agent::FamilyRegistration kFamilies{[] {
    native_agent::register_family({native_agent::Variant::NativeTool, &prepare_native_tool});
}};
