// The web families: "web_fetch" and "web_search". Both read only and touch
// no local resource, so their calls take the empty lease.

#include "core/tools/tool_family.hpp"
#include "features/web_fetch/web_tools.hpp"

namespace {

using native_agent::ArmCall;
using native_agent::ExecCall;
using native_agent::Json;

class WebAction final : public native_agent::PreparedAction {
public:
    explicit WebAction(std::shared_ptr<const web_tools::PreparedCall> call) : call_(std::move(call)) {}
    Json summary() const override { return call_->summary(); }
    native_action_resources::Scope scope() const override { return native_action_resources::Scope::empty(); }
    bool reads_only() const override { return true; }
    Result<Json> execute(const ExecCall& call) && override {
        static const std::atomic<bool> kNever{false};
        return call_->execute(call.cancel ? *call.cancel : kNever, call.deadline);
    }

private:
    std::shared_ptr<const web_tools::PreparedCall> call_;
};

template <const char* Name>
Result<std::unique_ptr<native_agent::PreparedAction>> prepare_web(const ArmCall& call) {
    const auto* entry = web_tools::find(Name);
    auto prepared = TRY(entry->prepare(call.args));
    return std::make_unique<WebAction>(std::move(prepared));
}

constexpr char kFetch[] = "web_fetch";
constexpr char kSearch[] = "web_search";

}  // namespace

// The arms this feature attaches to the routers.
const native_agent::FamilyRegistration kFamilies{[] {
    native_agent::register_family({native_agent::Variant::WebFetch, &prepare_web<kFetch>});
    native_agent::register_family({native_agent::Variant::WebSearch, &prepare_web<kSearch>});
}};
