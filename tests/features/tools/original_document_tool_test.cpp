#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/uuid.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/routers.hpp"
#include "features/workspace_files/api/file_reviews.hpp"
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

// The router roads of "open_existing_document" in a direct main run, with
// "documents" resolved to a private temporary folder.
class OriginalDocumentTool : public ::testing::Test {
protected:
    const std::string run_id = "run-1";
    fs::path base, documents;
    native_agent_core::RunRef run =
        std::make_shared<native_agent_core::NativeRun>(run_id, native_agent_core::RunKind::main);
    std::shared_ptr<DirectOrigin> origin = std::make_shared<DirectOrigin>();
    std::shared_ptr<const gp::NativeRunPolicy> policy;
    std::string binding = "binding-1";
    PrepareContext prepare_ctx;
    ExecuteContext execute_ctx;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        // The pin judges every folder from "/" down: the build folder has no
        // shared (sticky, world-writable) ancestor as /tmp has.
        std::string pattern = (fs::path(TAVLINOR_BINARY_DIR) / "tav-origdoc-XXXXXX").string();
        base = fs::canonical(::mkdtemp(pattern.data()));
        ::chmod(base.c_str(), 0700);
        documents = base / "Documents";
        fs::create_directory(documents);
        ::chmod(documents.c_str(), 0700);
        auto actor = *gp::NativeMainActor::after_verified_main_window(run_id);
        actor = *std::move(actor).with_policy_upgrade_ingress(gp::DirectPolicyIngress{run_id});
        origin->actor = std::make_shared<gp::NativeMainActor>(std::move(actor));
        auto loaded = gp::NativeRunPolicy::load_for_main_actor(base.string(), run_id, std::nullopt, *origin->actor);
        ASSERT_TRUE(loaded) << loaded.error();
        policy = std::make_shared<const gp::NativeRunPolicy>(std::move(*loaded));

        auto owner = [this](OwnerCheck check, bool, bool) -> Result<gp::NativeMainActor*> {
            EXPECT_EQ(check, OwnerCheck::existing_reveal);
            TRY(origin->actor->verify_existing_reveal(run_id));
            return origin->actor.get();
        };
        auto delegation = [this](std::string_view) -> Result<std::string> { return binding; };
        auto folder = [this](std::string_view word) -> Result<fs::path> {
            if (word == "documents") return documents;
            return base::fail("No such folder");
        };
        HostModel model{"gpt-5", false, "https://api.example.test/v1/chat/completions", {}};
        test_support::set_run_roads(prepare_ctx, execute_ctx,
                                    {.origin = origin, .store = base, .model = model, .run = run, .policy = policy,
                                     .start_binding = binding, .deadline = base::mono_now() + std::chrono::minutes(10),
                                     .owner_check = owner, .delegation_binding = delegation,
                                     .resolve_folder = folder});
    }
    void TearDown() override { fs::remove_all(base); }

    Result<PreparedToolCall> prepare(const Json& args) {
        return run_worker::prepare_tool_call(prepare_ctx, "open_existing_document", args, run_id);
    }
    // Executes on its own thread, as the worker does, and returns once a
    // private review waits for the user (or the execution ended).
    std::future<Result<Json>> execute(PreparedToolCall call) {
        auto shared = std::make_shared<PolicyPrepared>(std::move(call.call));
        auto future = std::async(std::launch::async, [this, shared] {
            return run_worker::execute_tool_call(execute_ctx, std::move(*shared), run_id, cancel,
                                                 base::mono_now() + std::chrono::minutes(5));
        });
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until && !pending() &&
             future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
             std::this_thread::yield()) {
        }
        return future;
    }
    std::optional<Json> pending() {
        auto guard = run->pending.lock();
        if (!guard || !guard->get()) return std::nullopt;
        return guard->get()->approval;
    }
    // The user picks `path` under Documents in the select review.
    Result<Json> pick(const std::string& path) {
        auto done = execute(*prepare(Json::object()));
        auto approval = pending();
        EXPECT_TRUE(approval);
        if (!approval) return done.get();
        auto decided = native_agent_core::decide_local_file(
            *run, "open_document_local", (*approval)["actionId"].get<std::string>(), "select",
            (*approval)["args"]["nonce"].get<std::string>(), Json{{"folder", "documents"}, {"path", path}}, true);
        EXPECT_TRUE(decided) << decided.error();
        return done.get();
    }
};

TEST_F(OriginalDocumentTool, TheCallTakesNoArgumentsAndItsCardShowsNoPath) {
    for (const Json& args : {Json{{"path", "x"}}, Json{{"taskIndex", 0}}, Json::array(), Json("a.txt")})
        EXPECT_EQ(prepare(args).error(), "Original document tool accepts {} only; user selects privately") << args;
    auto prepared = prepare(Json::object());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->summary["tool"], "open_existing_document");
    EXPECT_EQ(prepared->summary["effect"],
              "Separate private existing-file selection and exact original-document/system-app open approval; no "
              "model path or contents");
    EXPECT_EQ(prepared->summary["desktopSequenceContinuation"], false);
}

TEST_F(OriginalDocumentTool, TheSelectReviewAsksPrivatelyAndADenialEndsTheCall) {
    auto done = execute(*prepare(Json::object()));
    auto approval = pending();
    ASSERT_TRUE(approval);
    EXPECT_EQ((*approval)["tool"], "open_document_local");
    const Json& args = (*approval)["args"];
    EXPECT_EQ(args["phase"], "select");
    EXPECT_TRUE(base::is_uuid_text(args["nonce"].get<std::string>()));
    EXPECT_EQ(args["notice"],
              "Choose an exact existing Documents/Downloads txt/md/csv/json (Mac also PDF). This first consent "
              "inspects local path/file metadata and supported system app identity only. No file contents sent to "
              "model. A second exact original-file/app approval is required before opening; this is not "
              "Finder/Explorer reveal or immutable-copy opening.");
    ASSERT_TRUE(run->decide((*approval)["actionId"].get<std::string>(), true));
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Private original-file selection denied");
    EXPECT_FALSE(pending());
}

TEST_F(OriginalDocumentTool, ThePickedFileIsPinnedBeforeTheOpener) {
    std::ofstream(documents / "notes.txt") << "hello";
    auto missing = pick("missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Exact original metadata target unavailable");
    // A pinned file reaches the opener, which this build does not have.
    auto pinned = pick("notes.txt");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), "open_existing_document is not available in this build");
}

TEST_F(OriginalDocumentTool, AProviderSwitchAfterApprovalStopsBeforeAnyReview) {
    auto prepared = prepare(Json::object());
    ASSERT_TRUE(prepared) << prepared.error();
    binding = "binding-2";
    auto result = execute(std::move(*prepared)).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Document-open provider changed");
    EXPECT_FALSE(pending());
}

}  // namespace
