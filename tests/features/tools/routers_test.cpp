#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "features/clipboard/api/clipboard_review.hpp"
#include "core/tools/tool_names.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/routers.hpp"

namespace fs = std::filesystem;
using namespace native_agent;
using native_global_policy::NativeRunPolicy;

namespace {

class PlainOrigin final : public ExecutionOrigin {
public:
    Status verify(const fs::path&) const override { return base::ok(); }
    std::optional<Json> label() const override { return label_; }
    native_global_policy::NativeMainActor* direct_main_actor() const override { return nullptr; }
    std::optional<Json> label_;
};

class Routers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tav-routers-XXXXXX").string();
        base_ = fs::canonical(::mkdtemp(pattern.data()));
        ::chmod(base_.c_str(), 0700);
        for (const char* d : {"store", "Documents", "ws"}) {
            fs::create_directories(base_ / d);
            ::chmod((base_ / d).c_str(), 0700);
        }
        run_ = std::make_shared<native_agent_core::NativeRun>("run-1", native_agent_core::RunKind::main);
        origin_ = std::make_shared<PlainOrigin>();
        auto policy = NativeRunPolicy::load_for_actor((base_ / "store").string(), "run-1", std::nullopt, nullptr,
                                                      std::nullopt);
        ASSERT_TRUE(policy) << policy.error();
        policy_ = std::make_shared<const NativeRunPolicy>(std::move(*policy));
        prepare_ = make_prepare();
        execute_ = make_execute();
    }
    void TearDown() override { fs::remove_all(base_); }

    HostModel model(bool local) {
        return HostModel{local ? "local-standard" : "gpt-5", local, "https://api.example.test/v1/chat/completions",
                         [](const fs::path&) { return base::ok(); }};
    }
    PrepareContext make_prepare() {
        PrepareContext c;
        c.origin = origin_;
        c.storage_root = base_ / "store";
        c.model = model(false);
        c.run = run_;
        c.policy = policy_;
        c.start_binding = std::string("binding");
        c.run_deadline = base::mono_now() + std::chrono::minutes(10);
        c.resolve_folder = [this](std::string_view word) -> Result<fs::path> {
            if (word == "documents") return base_ / "Documents";
            return base::fail("Downloads folder unavailable");
        };
        c.workspace_root = base_ / "ws";
        return c;
    }
    ExecuteContext make_execute() {
        ExecuteContext c;
        c.run_deadline = base::mono_now() + std::chrono::minutes(10);
        c.run = run_;
        c.storage_root = base_ / "store";
        c.origin = origin_;
        c.model = model(false);
        c.policy = policy_;
        c.start_binding = std::string("binding");
        c.resolve_folder = prepare_.resolve_folder;
        c.jobs = make_run_jobs(run_);
        return c;
    }
    void put(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0600);
    }
    Result<PreparedToolCall> prepare(std::string_view name, const Json& args) {
        return run_worker::prepare_tool_call(prepare_, name, args, "run-1");
    }
    Result<Json> execute(PreparedToolCall call, base::MonoTime deadline = base::mono_now() + std::chrono::minutes(5)) {
        return run_worker::execute_tool_call(execute_, std::move(call.call), "run-1", cancel_, deadline);
    }

    fs::path base_;
    native_agent_core::RunRef run_;
    std::shared_ptr<PlainOrigin> origin_;
    std::shared_ptr<const NativeRunPolicy> policy_;
    PrepareContext prepare_;
    ExecuteContext execute_;
    CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

std::string error_of(const Result<PreparedToolCall>& r) { return r ? std::string("prepared") : r.error(); }

}  // namespace

TEST(ToolRows, EveryNameHasOneRowAndEveryFamilyIsReachable) {
    ASSERT_EQ(tool_rows().size(), 120u);
    std::set<Variant> reached = {Variant::RoutineRead, Variant::TaskScope, Variant::HistoryMemory,
                                 Variant::ToolChildInbox};  // chosen by the run, not by the name alone
    for (std::size_t i = 0; i < tool_rows().size(); ++i) {
        EXPECT_EQ(tool_rows()[i].name, native_agent_core::kToolNames[i]);
        ASSERT_EQ(find_row(tool_rows()[i].name), &tool_rows()[i]);
        if (tool_rows()[i].variant != Variant::DriverHandled) reached.insert(tool_rows()[i].variant);
    }
    EXPECT_EQ(reached.size(), 70u);
    EXPECT_EQ(find_row("Read"), nullptr);
    EXPECT_EQ(variant_name(Variant::WebFetch), "WebFetch");
}

// Every name goes through the common road to its family: built families
// answer with their module's own checks, the others with the fixed text.
TEST_F(Routers, AllNamesWalkThePrepareRoad) {
    register_all_tool_families();
    const std::set<std::string_view> built = {"read", "write", "edit", "command", "process", "workspace_read",
                                              "workspace_create", "workspace_edit_copy", "workspace_find",
                                              "workspace_replace_preserved", "workspace_edit_original_content",
                                              "workspace_quarantine_preserved", "web_fetch", "web_search"};
    prepare_.owner_check = nullptr;  // no launch: owner-checked tools stop at their grant
    for (const auto& row : tool_rows()) {
        auto r = prepare(row.name, Json{{"x", 1}});
        ASSERT_FALSE(r) << row.name;
        const std::string unavailable = std::string(row.name) + " is not available in this build";
        if (row.run_class != RunClass::any) {
            EXPECT_EQ(r.error(), unavailable) << row.name;  // the owner check belongs to the launch
            continue;
        }
        // The grant comes before the module: a name the policy refuses stops there.
        auto grant = policy_->for_tool("run-1", row.name);
        if (!grant) {
            EXPECT_EQ(r.error(), grant.error()) << row.name;
        } else if (row.variant == Variant::DriverHandled) {
            EXPECT_EQ(r.error(), "unsupported NativeOnly tool") << row.name;
        } else if (built.contains(row.name)) {
            EXPECT_NE(r.error(), unavailable) << row.name;
            EXPECT_NE(family_arm(row.variant), nullptr) << row.name;
        } else {
            EXPECT_EQ(r.error(), unavailable) << row.name;
        }
    }
}

TEST_F(Routers, CommonChecksComeFirstInTheirOrder) {
    prepare_.verify_history_pin = [] { return Status(base::fail("History changed")); };
    prepare_.boundary_check = [] { return Status(base::fail("Boundary")); };
    EXPECT_EQ(error_of(prepare("read", {{"path", "a"}})), "History changed");
    prepare_.verify_history_pin = nullptr;
    EXPECT_EQ(error_of(prepare("read", {{"path", "a"}})), "Boundary");
    prepare_.boundary_check = nullptr;

    prepare_.model = base::fail("No model bound to this run");
    EXPECT_EQ(error_of(prepare("window_focus", Json::object())), "No model bound to this run");
    prepare_.model = model(false);

    prepare_.verify_launch_guard = [] { return base::ok(); };
    prepare_.workflow_sequence = true;
    const std::string sequence =
        "Workflow sequences do not support process sessions or background commands; use an individually reviewed run.";
    EXPECT_EQ(error_of(prepare("process", {{"action", "status"}})), sequence);
    for (Json background : {Json(true), Json(nullptr), Json("no")})
        EXPECT_EQ(error_of(prepare("command", {{"command", "true"}, {"background", background}})), sequence);
    EXPECT_NE(error_of(prepare("command", {{"command", "true"}, {"background", false}})), sequence);
    prepare_.verify_launch_guard = nullptr;

    run_->extension<native_agent_core::ClipboardRequest>().requested.store(true);
    const std::string clip =
        "Clipboard input is restricted to this Direct Main task; no child, future-run or saved replay delegation";
    EXPECT_EQ(error_of(prepare("sessions_queue", Json::object())), clip);
    EXPECT_EQ(error_of(prepare("schedule_once", Json::object())), clip);
    put(base_ / "Documents" / "a.txt", "hello");
    EXPECT_EQ(error_of(prepare("workspace_read", {{"folder", "documents"}, {"path", "a.txt"}})), "prepared");
    run_->extension<native_agent_core::ClipboardRequest>().requested.store(false);

    EXPECT_EQ(error_of(prepare("workspace_read", {{"folder", "documents"}, {"path", "a.txt"}, {"taskIndex", 0}})),
              "Task index requires this fresh approved scope");
    EXPECT_EQ(error_of(prepare("workspace_read", {{"folder", "documents"}, {"path", "a.txt"}, {"scopeIndex", 0}})),
              "Scope index requires this direct Main approved scope");
}

TEST_F(Routers, WorkspaceReadThroughBothRoads) {
    put(base_ / "Documents" / "notes.txt", "small file\n");
    origin_->label_ = Json{{"kind", "schedule"}};
    auto prepared = prepare("workspace_read", {{"folder", "documents"}, {"path", "notes.txt"}});
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->call.prepared.variant, Variant::Read);
    EXPECT_EQ(prepared->summary["desktopSequenceContinuation"], false);
    EXPECT_EQ(prepared->summary["origin"], (Json{{"kind", "schedule"}}));
    EXPECT_EQ(prepared->summary["content"], "small file\n");
    const Json sha = prepared->summary["sha256"];
    auto result = execute(std::move(*prepared));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["sha256"], sha);
    EXPECT_TRUE(execute_.execution_started);
    EXPECT_TRUE(run_->changed_something.load());  // a local-file tool counts as a possible change
}

TEST_F(Routers, BadWorkspaceInputChangesNothing) {
    put(base_ / "Documents" / "a.txt", "alpha");
    fs::create_symlink(base_ / "Documents" / "a.txt", base_ / "Documents" / "link.txt");
    const std::vector<Json> cases = {
        {{"folder", "documents"}, {"path", "a.txt"}, {"extra", 1}},
        {{"folder", "documents"}, {"path", 5}},
        {{"folder", "documents"}, {"path", "../store/x"}},
        {{"folder", "documents"}, {"path", "/etc/passwd"}},
        {{"folder", "documents"}, {"path", "link.txt"}},
        {{"folder", "elsewhere"}, {"path", "a.txt"}},
    };
    for (const auto& args : cases) {
        EXPECT_FALSE(prepare("workspace_read", args)) << args.dump();
        EXPECT_FALSE(prepare("workspace_replace_preserved", args)) << args.dump();
    }
    EXPECT_EQ(error_of(prepare("workspace_read", {{"folder", "downloads"}, {"path", "a.txt"}})),
              "Downloads folder unavailable");
}

TEST_F(Routers, ExecuteRefusesExpiredForeignAndReadOnlyTeamCalls) {
    put(base_ / "ws" / "f.txt", "one\n");
    // Past the run deadline: nothing runs, even though the call's own deadline is ahead.
    auto late = prepare("write", {{"path", "g.txt"}, {"content", "x"}});
    ASSERT_TRUE(late) << late.error();
    execute_.run_deadline = base::mono_now();
    EXPECT_EQ(execute(std::move(*late)).error(), "Native execution deadline expired");
    EXPECT_FALSE(fs::exists(base_ / "ws" / "g.txt"));
    execute_.run_deadline = base::mono_now() + std::chrono::minutes(10);

    // A grant of another run.
    auto foreign = prepare("write", {{"path", "g.txt"}, {"content", "x"}});
    ASSERT_TRUE(foreign);
    foreign->call.grant.run_id = "run-2";
    EXPECT_EQ(execute(std::move(*foreign)).error(), "Wrong host policy grant run");
    EXPECT_FALSE(fs::exists(base_ / "ws" / "g.txt"));
    EXPECT_FALSE(run_->changed_something.load() && fs::exists(base_ / "ws" / "g.txt"));

    // A read-only team agent reads but never writes, and the write leaves no change mark.
    auto fresh = std::make_shared<native_agent_core::NativeRun>("run-1", native_agent_core::RunKind::main);
    prepare_.run = execute_.run = run_ = fresh;
    prepare_.team_agent = execute_.team_agent = "agent-a";
    prepare_.team_read_only = execute_.team_read_only = [](std::string_view) { return true; };
    const std::string team =
        "HOST_TEAM: the user set this agent to read and research only, so it cannot change files, documents or "
        "apps. Do not retry it. Do what reading allows, then say what needs a change.";
    EXPECT_EQ(error_of(prepare("write", {{"path", "g.txt"}, {"content", "x"}})), team);
    EXPECT_EQ(error_of(prepare("workspace_read", {{"folder", "documents"}, {"path", "nope.txt"}})) == team, false);
    auto read = prepare("read", {{"path", "f.txt"}});
    ASSERT_TRUE(read) << read.error();
    auto out = execute(std::move(*read));
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(run_->changed_something.load());
}

TEST_F(Routers, OriginalContentCardsNameTheModelRecipient) {
    put(base_ / "Documents" / "a.txt", "alpha beta");
    const Json args = {{"folder", "documents"},
                       {"path", "a.txt"},
                       {"expected_sha256", "8cb2c1a5fe0b8ff2ef6e51b4e44a0dd0b15c4ba7c0c6c1e09b92335ad8fe1ba7"},
                       {"old_text", "beta"},
                       {"new_text", "gamma"}};
    // Without the launch's owner check the tool is not available here.
    EXPECT_EQ(error_of(prepare("workspace_edit_original_content", args)),
              "workspace_edit_original_content is not available in this build");
    std::vector<OwnerCheck> asked;
    prepare_.owner_check = [&asked](OwnerCheck check, bool, bool) {
        asked.push_back(check);
        return Result<native_global_policy::NativeMainActor*>(nullptr);
    };
    prepare_.previous_run_id = "run-0";
    EXPECT_EQ(error_of(prepare("workspace_edit_original_content", args)),
              "Original-object content edit requires a new direct Main review");
    EXPECT_EQ(error_of(prepare("workspace_quarantine_preserved", args)), "Quarantine requires a new direct Main review");
    EXPECT_EQ(asked, (std::vector<OwnerCheck>{OwnerCheck::workflow_create, OwnerCheck::workflow_create}));
    prepare_.previous_run_id.reset();

    for (bool local : {false, true}) {
        prepare_.model = model(local);
        Json with_hash = args;
        with_hash["expected_sha256"] = "1a989ea86150171c687b0727f218eedbb94c4665a7da9b0add1bf5de607f2bf1";
        auto r = prepare("workspace_edit_original_content", with_hash);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->call.prepared.variant, Variant::InodeEdit);
        EXPECT_EQ(r->summary["modelResultDisclosure"],
                  "After approval, successful file paths, hashes, object identity/size and status are returned to "
                  "this displayed model recipient. File contents and backup contents are not returned. Failures are "
                  "retained locally and stop further inference. Approve only if you agree to this metadata "
                  "transmission.");
        const Json& recipient = r->summary["modelResultRecipient"];
        EXPECT_EQ(recipient["provider"], local ? "local model (this device)" : "OpenAI API");
        EXPECT_EQ(recipient["endpoint"], local ? "managed local loopback on this device"
                                               : "https://api.example.test/v1/chat/completions");
    }
    prepare_.model = base::fail("No model bound to this run");
    EXPECT_EQ(error_of(prepare("workspace_edit_original_content", args)), "No model bound to this run");
}

TEST_F(Routers, BuiltinWriteRunsOnceAndMarksTheRun) {
    auto write = prepare("write", {{"path", "new.txt"}, {"content", "fresh"}});
    ASSERT_TRUE(write) << write.error();
    EXPECT_EQ(write->call.prepared.variant, Variant::NativeTool);
    auto done = execute(std::move(*write));
    ASSERT_TRUE(done) << done.error();
    std::ifstream in(base_ / "ws" / "new.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fresh");
    EXPECT_TRUE(run_->changed_something.load());
    // A prepared call is consumed by its execution: the moved-from call holds no action.
    PolicyPrepared empty{Prepared{Variant::NativeTool, "write", nullptr}, std::nullopt, {}};
    empty.grant = policy_->for_tool("run-1", "write").value();
    EXPECT_EQ(run_worker::execute_tool_call(execute_, std::move(empty), "run-1", cancel_,
                                            base::mono_now() + std::chrono::minutes(1))
                  .error(),
              "write is not available in this build");
}
