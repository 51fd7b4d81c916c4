// The workspace file families attached to the routers: "workspace_read"
// (an approved immutable snapshot of a Documents or Downloads file),
// "workspace_create" (one new small text file, created exclusively) and
// "workspace_find" (names in that folder, folder_search_arm.cpp).

#include "core/tools/tool_family.hpp"
#include "features/workspace_files/api/created_file_reveal.hpp"
#include "features/workspace_files/api/external_create.hpp"
#include "features/workspace_files/api/external_read.hpp"
#include "features/workspace_files/workspace_tool_arms.hpp"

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

constexpr std::string_view kCatalogUnavailable = "Created file exists but result catalog unavailable";

class CreateAction final : public native_agent::PreparedAction {
public:
    explicit CreateAction(native_external_create::PreparedCreate create) : create_(std::move(create)) {}
    Json summary() const override { return create_.approval_summary(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::catch_all(); }
    bool reads_only() const override { return false; }
    Result<Json> execute(const ExecCall& call) && override {
        auto [result, receipt] = TRY(std::move(create_).execute_retained(call.run_id, flag(call.cancel), call.deadline));
        // The file exists from here on: a catalog failure never undoes it.
        bool enrolled = false;
        if (auto* cell = dynamic_cast<native_created_file_reveal::CatalogCell*>(call.run.created_results())) {
            auto guard = TRY(cell->catalog.lock_or(kCatalogUnavailable));
            enrolled = guard.get().enroll(std::move(receipt), flag(call.cancel), call.deadline).has_value();
        }
        result["localRevealAvailable"] = enrolled;
        return result;
    }

private:
    native_external_create::PreparedCreate create_;
};

Result<std::unique_ptr<native_agent::PreparedAction>> prepare_create(const ArmCall& call) {
    auto args = TRY(native_external_create::arguments(call.args));
    auto folder = TRY(call.run.resolve_folder(args.folder));
    auto create = TRY(native_external_create::PreparedCreate::prepare(folder.string(), call.run_id, call.args));
    return std::make_unique<CreateAction>(std::move(create));
}

}  // namespace

// The arms this feature attaches to the routers.
const native_agent::FamilyRegistration kFamilies{[] {
    native_agent::register_family({native_agent::Variant::Read, &prepare_read});
    native_agent::register_family({native_agent::Variant::Create, &prepare_create});
    native_agent::register_family({native_agent::Variant::FolderSearch, &native_workspace_arms::prepare_find});
}};
