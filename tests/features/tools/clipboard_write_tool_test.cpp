#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "features/clipboard/api/clipboard_review.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/routers.hpp"
#include "support/router_hooks.hpp"

namespace fs = std::filesystem;
using namespace native_agent;
namespace gp = native_global_policy;

namespace {

class DirectOrigin final : public ExecutionOrigin {
public:
    Status verify(const fs::path&) const override { return base::ok(); }
    std::optional<Json> label() const override { return std::nullopt; }
    gp::NativeMainActor* direct_main_actor() const override { return actor.get(); }
    std::shared_ptr<gp::NativeMainActor> actor;
};

struct Performed {
    std::string model, binding, text;
};

// The router roads of "clipboard_write" in a direct main run that opted in,
// with the worker's clipboard write replaced by a recorder.
class ClipboardWriteTool : public ::testing::Test {
protected:
    const std::string run_id = "run-1";
    fs::path base;
    native_agent_core::RunRef run = std::make_shared<native_agent_core::NativeRun>(run_id, native_agent_core::RunKind::main);
    std::shared_ptr<DirectOrigin> origin = std::make_shared<DirectOrigin>();
    std::shared_ptr<const gp::NativeRunPolicy> policy;
    std::string binding = "binding-1";
    std::vector<Performed> performed;
    PrepareContext prepare_ctx;
    ExecuteContext execute_ctx;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tav-clipwrite-XXXXXX").string();
        base = fs::canonical(::mkdtemp(pattern.data()));
        ::chmod(base.c_str(), 0700);
        fresh_actor();
        auto loaded = gp::NativeRunPolicy::load_for_main_actor(base.string(), run_id, std::nullopt, *origin->actor);
        ASSERT_TRUE(loaded) << loaded.error();
        policy = std::make_shared<const gp::NativeRunPolicy>(std::move(*loaded));

        auto owner = [this](OwnerCheck check, bool, bool) -> Result<gp::NativeMainActor*> {
            EXPECT_EQ(check, OwnerCheck::clipboard_write);
            TRY(origin->actor->verify_clipboard_write(run_id));
            return origin->actor.get();
        };
        auto delegation = [this](std::string_view) -> Result<std::string> { return binding; };
        HostModel model{"gpt-5", false, "https://api.example.test/v1/chat/completions", {}};
        test_support::set_run_roads(prepare_ctx, execute_ctx,
                                    {.origin = origin, .store = base, .model = model, .run = run, .policy = policy,
                                     .start_binding = binding, .deadline = base::mono_now() + std::chrono::minutes(10),
                                     .owner_check = owner, .delegation_binding = delegation});
        execute_ctx.clipboard_write = [this](const gp::NativePolicyGrant& grant, std::string_view model,
                                             std::string_view bound, std::string text, base::MonoTime) -> Result<Json> {
            TRY(grant.verify_execution(run_id));
            EXPECT_EQ(grant.tool, "clipboard_write");
            performed.push_back({std::string(model), std::string(bound), std::move(text)});
            return Json{{"clipboardWriteAccepted", true}};
        };
    }
    void TearDown() override { fs::remove_all(base); }

    // The run's direct main actor with the clipboard-write opt-in and its claim unused.
    void fresh_actor() {
        auto actor = *gp::NativeMainActor::after_verified_main_window(run_id);
        actor = *std::move(actor).with_policy_upgrade_ingress(gp::DirectPolicyIngress{run_id});
        actor = *std::move(actor).with_consents({.clipboard_write = true});
        origin->actor = std::make_shared<gp::NativeMainActor>(std::move(actor));
    }

    Result<PreparedToolCall> prepare(const Json& args) {
        return run_worker::prepare_tool_call(prepare_ctx, "clipboard_write", args, run_id);
    }
    // Executes on its own thread, as the worker does, and returns once the
    // private full-text review waits for the user.
    std::future<Result<Json>> execute(PreparedToolCall call) {
        auto shared = std::make_shared<PolicyPrepared>(std::move(call.call));
        auto future = std::async(std::launch::async, [this, shared] {
            return run_worker::execute_tool_call(execute_ctx, std::move(*shared), run_id, cancel,
                                                 base::mono_now() + std::chrono::minutes(5));
        });
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until && !pending();
             std::this_thread::yield()) {
        }
        return future;
    }
    std::optional<Json> pending() {
        auto guard = run->pending.lock();
        if (!guard || !guard->get()) return std::nullopt;
        return guard->get()->approval;
    }
};

TEST_F(ClipboardWriteTool, TheApprovedExactTextGoesToTheWriteOnceAndASecondCallIsRefused) {
    auto prepared = prepare(Json{{"text", "hello"}});
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->summary["tool"], "clipboard_write");
    EXPECT_EQ(prepared->summary["effect"],
              "Propose exact system clipboard replacement; separate private full-text approval required");
    EXPECT_EQ(prepared->summary["bytes"], 5);
    EXPECT_FALSE(prepared->summary.contains("text"));  // the text is shown only in the private review
    EXPECT_EQ(prepare(Json{{"text", "again"}}).error(), "One clipboard write attempt per run; no retry");

    auto done = execute(std::move(*prepared));
    auto approval = pending();
    ASSERT_TRUE(approval);
    EXPECT_EQ((*approval)["tool"], "clipboard_write_local");
    EXPECT_EQ((*approval)["args"]["text"], "hello");
    ASSERT_TRUE(native_agent_core::decide_clipboard_write(*run, (*approval)["actionId"].get<std::string>(),
                                                          (*approval)["args"]["nonce"].get<std::string>(), true));
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["clipboardWriteAccepted"], true);
    ASSERT_EQ(performed.size(), 1u);
    EXPECT_EQ(performed[0].model, "gpt-5");
    EXPECT_EQ(performed[0].binding, "binding-1");
    EXPECT_EQ(performed[0].text, "hello");
}

TEST_F(ClipboardWriteTool, ADeniedReviewOrAChangedRecipientWritesNothing) {
    {
        auto done = execute(*prepare(Json{{"text", "hello"}}));
        auto approval = pending();
        ASSERT_TRUE(approval);
        ASSERT_TRUE(run->decide((*approval)["actionId"].get<std::string>(), true));
        EXPECT_EQ(done.get().error(), "Clipboard replacement denied; nothing written");
    }
    // The claim is spent: a second attempt needs a fresh actor.
    fresh_actor();
    auto done = execute(*prepare(Json{{"text", "hello"}}));
    auto approval = pending();
    ASSERT_TRUE(approval);
    binding = "binding-2";  // the provider changed while the user looked
    ASSERT_TRUE(native_agent_core::decide_clipboard_write(*run, (*approval)["actionId"].get<std::string>(),
                                                          (*approval)["args"]["nonce"].get<std::string>(), true));
    EXPECT_EQ(done.get().error(), "Clipboard proposal recipient changed");
    EXPECT_TRUE(performed.empty());
}

TEST_F(ClipboardWriteTool, ArgumentsAreCheckedAfterTheClaim) {
    EXPECT_EQ(prepare(Json{{"text", "a"}, {"extra", 1}}).error(), "Clipboard write accepts only text");
    EXPECT_EQ(prepare(Json{{"text", "a"}}).error(), "One clipboard write attempt per run; no retry");

    struct Case {
        Json args;
        const char* error;
    };
    for (const auto& c : {Case{Json::array({"a"}), "Exact clipboard text object required"},
                          Case{Json{{"words", "a"}}, "Clipboard text missing"},
                          Case{Json{{"text", 1}}, "Clipboard text missing"},
                          Case{Json{{"text", "a\x1b"}},
                               "Nonempty plain UTF8 text <=16KiB without control characters required"}}) {
        fresh_actor();
        EXPECT_EQ(prepare(c.args).error(), c.error) << c.args;
    }
    binding = "binding-2";
    fresh_actor();
    EXPECT_EQ(prepare(Json{{"text", "a"}}).error(), "Original clipboard proposal provider changed");
}

}  // namespace
