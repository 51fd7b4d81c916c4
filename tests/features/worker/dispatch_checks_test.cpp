#include <gtest/gtest.h>

#include <cstdlib>

#include "base/uuid.hpp"
#include "core/run/run_slot.hpp"
#include "core/tools/execution_admission.hpp"
#include "features/worker/dispatch_checks.hpp"
#include "features/worker/model_call.hpp"
#include "features/worker/routes.hpp"
#include "worker_fixture.hpp"

namespace w = native_agent::worker;
namespace rw = native_agent::run_worker;
namespace sea = shared_execution_admission;
using nlohmann::json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

namespace {

constexpr const char* kOutOfScope =
    "Routine scope changed, out of scope, exhausted, expired or cancelled; no reused approval";

// A new direct main run with its proof, its identity inputs and the grants a
// pass would hold, answered by the stand-in server.
class Scoped : public worker_test::WorkerApp {
protected:
    std::shared_ptr<NativeRun> run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    native_agent::NativeExecutionOrigin origin;
    std::shared_ptr<w::LeaseCell> lease;
    w::IdentityInputs ids;
    base::MonoTime deadline = base::clock().mono() + std::chrono::seconds(120);

    void SetUp() override {
        WorkerApp::SetUp();
        std::filesystem::create_directories(data / "workspace");
        std::filesystem::permissions(data / "workspace", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        origin.kind = native_agent::OriginKind::direct_main;
        auto actor = *native_global_policy::NativeMainActor::after_verified_main_window(run->id);
        actor = *std::move(actor).with_policy_upgrade_ingress(native_global_policy::DirectPolicyIngress{run->id});
        origin.actor = std::make_shared<native_global_policy::NativeMainActor>(std::move(actor));
        origin.proof = native_global_policy::DirectPolicyIngress{run->id};
        auto held = sea::acquire(sea::Owner::NativeRun, nullptr);
        ASSERT_TRUE(held) << held.error();
        lease = std::make_shared<w::LeaseCell>(std::in_place, std::move(*held));
        ids.run = run;
        ids.origin = &origin;
        ids.lease = lease;
        ids.deadline = deadline;
        ids.paths = paths;
        ids.host_model = native_agent::HostPolicyModel::load(paths);
        auto policy = native_global_policy::NativeRunPolicy::load_for_main_actor(paths.root.string(), run->id,
                                                                                 std::nullopt, *origin.actor);
        ASSERT_TRUE(policy) << policy.error();
        ids.policy = std::make_shared<const native_global_policy::NativeRunPolicy>(*policy);
    }
    void TearDown() override {
        if (auto slot = native_agent::ACTIVE.lock()) slot->get().reset();
        lease.reset();
        WorkerApp::TearDown();
    }
    void own_the_slot() {
        auto slot = native_agent::ACTIVE.lock();
        ASSERT_TRUE(slot);
        slot->get() = run;
    }

    // `stale`: approved under a policy review that is no longer the run's.
    std::shared_ptr<native_task_scope_host::supported::Grant> task_grant(bool stale = false) {
        auto id = *rw::task_scope_identity(ids);
        if (stale) id.back() = "an earlier review";
        native_task_scope_host::Binding binding{{id[0], id[1], id[2], id[3]}};
        auto preview = native_task_scope_host::supported::Preview::create((data / "workspace").string(), {"notes.md"},
                                                                          "write notes", binding, deadline);
        EXPECT_TRUE(preview) << preview.error();
        auto nonce = preview->nonce();
        auto grant = std::move(*preview).approve(nonce, binding, run->cancel_requested);
        EXPECT_TRUE(grant) << grant.error();
        return std::make_shared<native_task_scope_host::supported::Grant>(std::move(*grant));
    }
    // A grant for one Documents file, `reads` reads, expiring at `until`.
    std::shared_ptr<native_routine_read_scope::Grant> routine_grant(std::uint8_t reads, base::MonoTime until,
                                                                    bool stale = false) {
        std::filesystem::create_directories(data / "Documents");
        test_support::write_file(data / "Documents" / "report.txt", "quarterly numbers");
        auto id = *rw::routine_scope_identity(ids);
        if (stale) id.back() = "an earlier review";
        native_routine_read_scope::Binding binding{{id[0], id[1], id[2]}};
        auto snapshot = native_external_read::RoutineSnapshot::prepare(
            (data / "Documents").string(), run->id, json{{"folder", "documents"}, {"path", "report.txt"}},
            run->cancel_requested, until);
        EXPECT_TRUE(snapshot) << snapshot.error();
        std::vector<native_external_read::RoutineSnapshot> snapshots;
        snapshots.push_back(std::move(*snapshot));
        auto preview = native_routine_read_scope::Preview::create(binding, std::move(snapshots), reads, until);
        EXPECT_TRUE(preview) << preview.error();
        auto nonce = preview->nonce();
        auto grant = std::move(*preview).approve(nonce, binding, run->cancel_requested);
        EXPECT_TRUE(grant) << grant.error();
        return std::make_shared<native_routine_read_scope::Grant>(std::move(*grant));
    }

    w::RouteInputs routes() {
        w::RouteInputs in;
        in.paths = paths;
        in.workspace = (data / "workspace").string();
        in.run = run;
        in.origin = &origin;
        in.binding = ids.host_model;
        in.policy = ids.policy;
        in.start_binding = native_agent::delegation_binding(paths, "gemma4-e4b");
        in.deadline = deadline;
        in.executed_action = std::make_shared<std::atomic<bool>>(false);
        auto copy = ids;
        in.task_identity = [copy] { return rw::task_scope_identity(copy); };
        in.routine_identity = [copy] { return rw::routine_scope_identity(copy); };
        auto docs = (data / "Documents").string();
        in.user_folder = [docs](std::string_view) -> Result<std::string> { return docs; };
        return in;
    }
};

}  // namespace

// ---- scoped receipts ----------------------------------------------------------------------

TEST_F(Scoped, ATaskOperationGetsOneReceiptForThisRunAndItIsConsumedOnce) {
    auto in = routes();
    in.task_grant = task_grant();
    auto hooks = w::make_router_hooks(in);
    auto prepared = hooks.prepare("workspace_create", json{{"taskIndex", 0}, {"content", "- milk"}}, run->id);
    ASSERT_TRUE(prepared) << prepared.error();
    auto receipt = hooks.receipt(*prepared, run->cancel_requested, run->id, deadline);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_TRUE(*receipt);
    auto again = hooks.receipt(*prepared, run->cancel_requested, run->id, deadline);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Task operation already issued");

    EXPECT_EQ((*receipt)->consume(base::uuid_v4(), run->cancel_requested, deadline).error(),
              "Task scope receipt stale or consumed");
    EXPECT_TRUE((*receipt)->consume(run->id, run->cancel_requested, deadline));
    EXPECT_EQ((*receipt)->consume(run->id, run->cancel_requested, deadline).error(),
              "Task scope receipt stale or consumed");
}

TEST_F(Scoped, WithoutItsGrantAScopedStepIsRefusedAndAnyOtherStepNeedsNoReceipt) {
    auto in = routes();
    in.task_grant = task_grant();
    auto hooks = w::make_router_hooks(in);
    auto prepared = hooks.prepare("workspace_create", json{{"taskIndex", 0}, {"content", "x"}}, run->id);
    ASSERT_TRUE(prepared) << prepared.error();
    in.task_grant.reset();
    auto without = w::make_router_hooks(in);
    EXPECT_EQ(without.receipt(*prepared, run->cancel_requested, run->id, deadline).error(), "Task grant absent");

    // The policy grant is re-verified first, for this run only.
    EXPECT_EQ(hooks.receipt(*prepared, run->cancel_requested, base::uuid_v4(), deadline).error(),
              "Wrong host policy grant run");

    // Any other tool: no receipt once its grant verifies.
    in.task_grant.reset();
    std::filesystem::create_directories(data / "Documents");
    test_support::write_file(data / "Documents" / "a.txt", "text");
    auto plain_hooks = w::make_router_hooks(in);
    auto other = plain_hooks.prepare("workspace_read", json{{"folder", "documents"}, {"path", "a.txt"}}, run->id);
    ASSERT_TRUE(other) << other.error();
    auto none = plain_hooks.receipt(*other, run->cancel_requested, run->id, deadline);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
}

TEST_F(Scoped, ARoutineGrantIssuesItsReadsThenStaysSpentForEveryLaterRead) {
    auto in = routes();
    in.routine_grant = routine_grant(1, deadline);
    auto hooks = w::make_router_hooks(in);
    auto read = [&] { return hooks.prepare("workspace_read", json{{"scopeIndex", 0}}, run->id); };
    auto first = read();
    ASSERT_TRUE(first) << first.error();
    auto receipt = hooks.receipt(*first, run->cancel_requested, run->id, deadline);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_TRUE(*receipt);
    EXPECT_EQ(in.routine_grant->reads_remaining(), 0);
    EXPECT_EQ((*receipt)->consume(base::uuid_v4(), run->cancel_requested, deadline).error(),
              "Routine receipt invalid/expired/cancelled");
    EXPECT_TRUE((*receipt)->consume(run->id, run->cancel_requested, deadline));

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto next = read();
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(hooks.receipt(*next, run->cancel_requested, run->id, deadline).error(), kOutOfScope);
        EXPECT_TRUE(in.routine_grant->revoked());
    }
}

TEST_F(Scoped, AChangedFileSpendsTheRoutineGrant) {
    auto in = routes();
    in.routine_grant = routine_grant(8, deadline);
    auto hooks = w::make_router_hooks(in);
    auto prepared = hooks.prepare("workspace_read", json{{"scopeIndex", 0}}, run->id);
    ASSERT_TRUE(prepared) << prepared.error();
    test_support::write_file(data / "Documents" / "report.txt", "changed numbers!");
    auto refused = hooks.receipt(*prepared, run->cancel_requested, run->id, deadline);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(in.routine_grant->revoked());
    EXPECT_EQ(in.routine_grant->reads_remaining(), 8);
}

// ---- the model-dispatch re-check ---------------------------------------------------------

TEST_F(Scoped, WithOnlyAGrantTheDispatchCheckStopsAtTheGrantAndAnExpiredGrantRefuses) {
    w::EffectInputs in;
    in.ids = ids;
    in.deadline = deadline;
    in.routine = routine_grant(8, deadline);
    // The run does not hold the run slot, so any ownership step would refuse.
    EXPECT_TRUE(rw::model_dispatch_check(in));
    in.deadline = base::clock().mono();
    EXPECT_EQ(rw::model_dispatch_check(in).error(), "Routine scope expired, revoked or recipient/policy changed");
}

TEST_F(Scoped, AnExpectedBindingBringsTheRunModelAndRecipientChecks) {
    w::EffectInputs in;
    in.ids = ids;
    in.deadline = deadline;
    const auto binding = native_agent::delegation_binding(paths, "gemma4-e4b");
    ASSERT_TRUE(binding) << binding.error();
    in.expected_binding = *binding;
    EXPECT_EQ(rw::model_dispatch_check(in).error(), "Workflow creation does not own the active run");
    own_the_slot();
    EXPECT_TRUE(rw::model_dispatch_check(in));

    auto other_model = in;
    other_model.ids.host_model = native_agent::HostPolicyModel{"gemma4-e2b", false};
    EXPECT_EQ(rw::model_dispatch_check(other_model).error(),
              "Selected model changed during this run; start a new run for fresh policy and approval");
    auto other_recipient = in;
    other_recipient.expected_binding = "a binding from before";
    EXPECT_EQ(rw::model_dispatch_check(other_recipient).error(), "Wait result recipient changed; no dispatch");
    auto failed_policy = in;
    failed_policy.ids.policy.reset();
    failed_policy.ids.policy_error = "Host policy import is unavailable";
    EXPECT_EQ(rw::model_dispatch_check(failed_policy).error(), "Host policy import is unavailable");

    run->request_cancel();
    EXPECT_EQ(rw::model_dispatch_check(in).error(), "Native run cancelled");
}

TEST_F(Scoped, TheModelCallHandsTheCheckToTheProviderOnlyForScopedOrBoundCalls) {
    w::TurnContext turn;
    turn.app = app;
    turn.paths = paths;
    turn.run = run;
    turn.session = std::make_shared<native_agent::SharedProviderSession>();
    turn.host_model = ids.host_model;
    turn.request_text = "hi";
    turn.deadline = deadline;
    int asked = 0;
    turn.dispatch_check = [&asked](const std::optional<std::string>&) -> Status {
        ++asked;
        return base::fail(std::string("Routine scope expired, revoked or recipient/policy changed"));
    };
    const std::vector<json> input{json{{"role", "system"}, {"content", "s"}}, json{{"role", "user"}, {"content", "hi"}}};

    auto unscoped = w::call_model_on_session(turn, input, false);
    ASSERT_TRUE(unscoped) << unscoped.error();
    EXPECT_EQ(asked, 0);
    const auto sent = std::filesystem::file_size(data / "log.jsonl");

    turn.scoped = true;
    EXPECT_EQ(w::call_model_on_session(turn, input, false).error(),
              "Routine scope expired, revoked or recipient/policy changed");
    turn.scoped = false;
    const auto binding = native_agent::delegation_binding(paths, "gemma4-e4b");
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(w::call_model_on_session(turn, input, false, *binding).error(),
              "Routine scope expired, revoked or recipient/policy changed");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(std::filesystem::file_size(data / "log.jsonl"), sent);  // nothing more was sent
}

// ---- capture and observation re-checks -------------------------------------------------

TEST_F(Scoped, CaptureAndObservationChecksRefuseWithTheirOwnFirstStep) {
    own_the_slot();
    auto grant = ids.policy->for_tool(run->id, "browser");
    ASSERT_TRUE(grant) << grant.error();
    w::EffectInputs in;
    in.ids = ids;
    in.deadline = deadline;
    const auto binding = *native_agent::delegation_binding(paths, "gemma4-e4b");
    // No capture or semantic opt-in on this run.
    EXPECT_EQ(rw::capture_effect_check(in, *grant).error(), "No explicit desktop opt-in for this run");
    EXPECT_EQ(rw::observation_effect_check(in, nullptr, *grant, "gemma4-e4b", binding).error(),
              "No explicit desktop opt-in for this run");

    // With both opt-ins the checks go on to the model and the grants.
    auto opted = *native_global_policy::NativeMainActor::after_verified_main_window(run->id);
    opted = *std::move(opted).with_capture_opt_in();
    opted = *std::move(opted).with_semantic_opt_in();
    origin.actor = std::make_shared<native_global_policy::NativeMainActor>(std::move(opted));
    EXPECT_TRUE(rw::capture_effect_check(in, *grant));
    // The capture tool gets the check among its call's callbacks.
    auto values = std::make_shared<rw::PassCallbackValues>();
    values->run = run;
    values->paths = paths;
    values->host_model = ids.host_model;
    values->origin = &origin;
    auto callbacks = rw::tool_callbacks(rw::ToolCallContext{values, *grant, run->id, deadline});
    EXPECT_TRUE(callbacks->capture_effect_check());
    EXPECT_TRUE(rw::observation_effect_check(in, &*grant, *grant, "gemma4-e4b", binding));
    EXPECT_EQ(rw::observation_effect_check(in, nullptr, *grant, "gemma4-e4b", "approved for another provider").error(),
              "Observation provider changed");
    auto other_model = in;
    other_model.ids.host_model = native_agent::HostPolicyModel{"gemma4-e2b", false};
    EXPECT_EQ(rw::capture_effect_check(other_model, *grant).error(),
              "Selected model changed during this run; start a new run for fresh policy and approval");

    // Cancelled: the observation check stops at its boundary step, the
    // capture check (which has none) at its owner check.
    run->request_cancel();
    EXPECT_EQ(rw::observation_effect_check(in, nullptr, *grant, "gemma4-e4b", binding).error(),
              "Native run cancelled");
    EXPECT_EQ(rw::capture_effect_check(in, *grant).error(),
              "Desktop tool is restricted to its explicitly opted-in new direct main run");
    EXPECT_EQ(callbacks->capture_effect_check().error(),
              "Desktop tool is restricted to its explicitly opted-in new direct main run");
}

// ---- the grants again once the session is held, and the binding a call goes to ----------

namespace {

class HeldSession : public Scoped {
protected:
    std::optional<native_workflow_commands::LaunchGuard> guard;
    int asked = 0;
    const std::vector<json> input{json{{"role", "system"}, {"content", "s"}}, json{{"role", "user"}, {"content", "hi"}}};

    w::TurnContext turn() {
        w::TurnContext t;
        t.app = app;
        t.paths = paths;
        t.run = run;
        t.session = std::make_shared<native_agent::SharedProviderSession>();
        t.origin = &origin;
        t.launch_guard = &guard;
        t.host_model = ids.host_model;
        t.request_text = "hi";
        t.deadline = deadline;
        t.ids = ids;
        t.dispatch_check = [this](const std::optional<std::string>&) -> Status {
            ++asked;
            return base::ok();
        };
        return t;
    }
    std::uintmax_t sent() const {
        auto log = data / "log.jsonl";
        return std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
    }
};

}  // namespace

TEST_F(HeldSession, AGrantNoLongerBoundToTheRunRefusesBeforeAnythingIsSent) {
    struct Case {
        const char* grant;
        const char* refusal;
    };
    for (const Case& c : {Case{"task", "Task scope recipient/policy/deadline changed"},
                          Case{"routine", "Routine scope expired, revoked or recipient/policy changed"}}) {
        SCOPED_TRACE(c.grant);
        auto t = turn();
        if (std::string_view(c.grant) == "task") t.task = task_grant(true);
        else t.routine = routine_grant(8, deadline, true);
        t.scoped = true;
        const auto before = sent();
        auto reply = w::call_model_on_session(t, input, false);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.refusal);
        EXPECT_EQ(asked, 0);  // refused before the provider and its own check
        EXPECT_EQ(sent(), before);
        // The permit was given back: the next call takes the session at once.
        t.task.reset();
        t.routine.reset();
        t.scoped = false;
        EXPECT_TRUE(w::call_model_on_session(t, input, false));
    }
}

TEST_F(HeldSession, AGrantStillBoundToTheRunGoesAheadToItsRecordedProvider) {
    auto t = turn();
    t.task = task_grant();
    t.scoped = true;
    auto reply = w::call_model_on_session(t, input, false);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(asked, 1);
}

TEST_F(HeldSession, TheFirstRecordedBindingIsTheOneTheRequestMustStillGoTo) {
    const auto now = native_agent::delegation_binding(paths, "gemma4-e4b");
    ASSERT_TRUE(now) << now.error();
    auto t = turn();
    EXPECT_EQ(w::expected_provider_binding(t, std::nullopt), std::nullopt);

    origin.provider_binding = "origin";
    EXPECT_EQ(w::expected_provider_binding(t, std::nullopt), "origin");
    guard = native_workflow_commands::LaunchGuard{};
    EXPECT_EQ(w::expected_provider_binding(t, std::nullopt), "origin");  // the guard recorded none
    guard->provider_binding = "guard";
    EXPECT_EQ(w::expected_provider_binding(t, std::nullopt), "guard");
    t.routine = routine_grant(8, deadline);
    EXPECT_EQ(w::expected_provider_binding(t, std::nullopt), *now);
    t.routine.reset();
    t.task = task_grant();
    EXPECT_EQ(w::expected_provider_binding(t, std::nullopt), *now);
    EXPECT_EQ(w::expected_provider_binding(t, "per turn"), "per turn");
    t.clipboard_binding = "clipboard";
    EXPECT_EQ(w::expected_provider_binding(t, "per turn"), "clipboard");
}

TEST_F(HeldSession, ABindingRecordedByTheOriginOrTheGuardIsHeldWithoutTheDispatchCheck) {
    auto t = turn();
    origin.provider_binding = "a binding from before";
    const auto before = sent();
    auto reply = w::call_model_on_session(t, input, false);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Scheduled provider configuration changed; no model request was sent");
    EXPECT_EQ(sent(), before);

    origin.provider_binding.reset();
    guard = native_workflow_commands::LaunchGuard{};
    guard->provider_binding = "a binding from before";
    EXPECT_EQ(w::call_model_on_session(t, input, false).error(),
              "Scheduled provider configuration changed; no model request was sent");
    EXPECT_EQ(asked, 0);  // a binding from the origin or the guard alone does not bring the re-check

    guard->provider_binding = *native_agent::delegation_binding(paths, "gemma4-e4b");
    auto current = w::call_model_on_session(t, input, false);
    EXPECT_TRUE(current) << current.error();
}
