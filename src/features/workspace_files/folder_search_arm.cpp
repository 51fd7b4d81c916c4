// The "workspace_find" family: the folder word is resolved to the user's
// Documents or Downloads folder by the window shell, the folder is opened and
// pinned at preparation, and the approved search runs once.

#include "features/workspace_files/folder_search_tool.hpp"
#include "features/workspace_files/workspace_tool_arms.hpp"

namespace native_workspace_arms {

namespace {

using native_agent::ExecCall;
using native_agent::Json;

class FindAction final : public native_agent::PreparedAction {
public:
    explicit FindAction(native_folder_search_tool::PreparedSearch search) : search_(std::move(search)) {}
    Json summary() const override { return search_.approval_summary(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::catch_all(); }
    bool reads_only() const override { return false; }
    Result<Json> execute(const ExecCall& call) && override {
        static const std::atomic<bool> kNever{false};
        return std::move(search_).execute(call.run_id, call.cancel ? *call.cancel : kNever, call.deadline);
    }

private:
    native_folder_search_tool::PreparedSearch search_;
};

}  // namespace

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_find(const native_agent::ArmCall& call) {
    auto word = TRY(native_folder_search_tool::folder_argument(call.args));
    auto folder = TRY(call.run.resolve_folder(word));
    auto search = TRY(native_folder_search_tool::PreparedSearch::prepare(folder.string(), call.run_id, call.args));
    return std::make_unique<FindAction>(std::move(search));
}

}  // namespace native_workspace_arms
