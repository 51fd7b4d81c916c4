#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "base/uuid.hpp"
#include "support/harness.hpp"
#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/launch/api/run_start.hpp"
#include "features/launch/api/workspace.hpp"
#include "features/providers/fake_servers.hpp"

using nlohmann::json;
namespace na = native_agent;

namespace {

class StartCommands : public ::testing::Test {
protected:
    std::filesystem::path home = test_support::temp_dir("launch-start");
    std::unique_ptr<ipc::testing::Harness> h;

    void SetUp() override {
        ipc::register_all_commands();
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        h = std::make_unique<ipc::testing::Harness>(ipc::testing::Harness::Options{.data_dir = home});
    }
    void TearDown() override {
        h.reset();
        // Leave an idle slot behind for the next test.
        auto guard = na::ACTIVE.lock();
        if (guard && guard->get() && *guard->get()) (*guard->get())->finish();
        std::filesystem::remove_all(home);
    }
    ipc::testing::Answer start(json request, std::string cmd = "native_agent_start") {
        return h->invoke(cmd, json{{"request", std::move(request)}});
    }
};

}  // namespace

TEST(StartRequest, ReadsDefaultsAndRefusesBadShapes) {
    auto plain = na::read_start_request(json{{"message", "hi"}});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(plain->ordinary_text());
    EXPECT_EQ(plain->validated_desktop_limit().value(), 3);
    auto kept = na::read_start_request(json{{"message", "hi"}, {"previousRunId", nullptr}, {"expectedModel", "m"},
                                            {"agentId", "a"}});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->ordinary_text());
    EXPECT_FALSE(kept->previousRunId);

    for (json extra : {json{{"captureConsent", true}},
                       json{{"attachments", json::array({{{"name", "a.txt"}, {"text", "x"}}})}},
                       json{{"desktopActionLimit", 3}, {"desktopSequenceConsent", true}}}) {
        extra["message"] = "hi";
        auto r = na::read_start_request(extra);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->ordinary_text()) << extra.dump();
    }

    struct Bad {
        json request;
        const char* contains;
    };
    const Bad bad[] = {
        {{{"message", "hi"}, {"colour", 1}}, "unknown field `colour`"},
        {{{"message", "hi"}, {"desktopPressConsent", nullptr}}, "invalid type: null, expected a boolean"},
        {{{"message", "hi"}, {"attachments", nullptr}}, "invalid type: null, expected a sequence"},
        {{{"clipboardImportRequested", false}}, "missing field `message`"},
        {{{"message", "hi"}, {"desktopActionLimit", 256}}, "expected u8"},
        {{{"message", "hi"}, {"desktopActionLimit", -1}}, "expected u8"},
        {{{"message", "hi"}, {"image", "png"}}, "data did not match any variant of untagged enum ImageRequestSet"},
    };
    for (const auto& b : bad) {
        auto r = na::read_start_request(b.request);
        ASSERT_FALSE(r) << b.request.dump();
        EXPECT_NE(r.error().find(b.contains), std::string::npos) << r.error();
    }

    auto zero = na::read_start_request(json{{"message", "hi"}, {"desktopActionLimit", 0}, {"desktopSequenceConsent", true}});
    EXPECT_EQ(zero->validated_desktop_limit().error(), "Action limit must be1..8");
    auto nine = na::read_start_request(json{{"message", "hi"}, {"desktopActionLimit", 9}, {"desktopSequenceConsent", true}});
    EXPECT_EQ(nine->validated_desktop_limit().error(), "Action limit must be1..8");
    auto five = na::read_start_request(json{{"message", "hi"}, {"desktopActionLimit", 5}});
    EXPECT_EQ(five->validated_desktop_limit().error(), "Action limit requires explicit sequence consent");

    EXPECT_TRUE(na::read_worker_start_request(json{{"task", "t"}}));
    EXPECT_FALSE(na::read_worker_start_request(json{{"task", "t"}, {"message", "m"}}));

    EXPECT_EQ(base::json::to_compact(na::NativeStartResponse{"r", "/w"}), R"({"runId":"r","workspace":"/w"})");
}

TEST_F(StartCommands, RefusalsAnswerTheTextAndStartNothing) {
    const std::string uuid = base::uuid_v4();
    struct Case {
        json request;
        const char* error;
        const char* cmd = "native_agent_start";
    };
    const Case cases[] = {
        {{{"message", std::string(32769, ' ')}}, "Native message must be nonempty and at most 32 KiB"},
        {{{"message", " \t\n "}}, "Native message must be nonempty and at most 32 KiB"},
        {{{"message", "hi"}, {"windowFocusConsent", true}, {"clipboardImportRequested", true}, {"previousRunId", uuid}},
         "Window focus requires fresh Direct Main without file scopes or continuation"},
        {{{"message", "hi"}, {"clipboardImportRequested", true}, {"attachments", json::array({{{"name", "a.txt"}, {"text", "x"}}})}},
         "Clipboard input requires a new Direct Main text-only request, without other scopes or attachments"},
        {{{"message", "hi"}, {"observationModelConsent", true}, {"typedKeyConsent", true}},
         "Observation transmission review requires separately enabled new Main semantic sequence"},
        {{{"message", "hi"}, {"typedKeyConsent", true}}, "Keys require separate key and desktop action consent"},
        {{{"message", "hi"}, {"visualProposalConsent", true}},
         "Visual proposal requires fresh direct-main click and separate model-review opt-in"},
        {{{"message", "hi"}, {"desktopClickConsent", true}, {"visualDragConsent", true}},
         "Drag requires separate model-review and click opt-in"},
        {{{"message", "hi"}, {"desktopSequenceConsent", true}},
         "Sequence requires at least one separately enabled desktop type"},
        {{{"message", "hi"}, {"desktopActionLimit", 5}}, "Action limit requires explicit sequence consent"},
        {{{"message", "hi"}, {"captureConsent", true}, {"previousRunId", uuid}},
         "Capture consent requires a new direct main run"},
        {{{"message", "hi"}, {"petReplyReceipt", "r"}, {"captureConsent", true}},
         "Pet reply receipt requires an unchanged new text-only main request without inherited authority"},
        {{{"message", "hi"}, {"expectedModel", "GEMMA4-E4B"}},
         "Reviewed model changed before start; review the current model again"},
        {{{"message", ""}}, "Native message must be nonempty and at most 32 KiB", "native_agent_start_auxiliary_chat"},
        {{{"task", std::string(32769, 'x')}}, "Native message must be nonempty and at most 32 KiB", "native_worker_start"},
        {{{"task", "t"}, {"expectedModel", "other"}},
         "Reviewed model changed before start; review the current model again", "native_worker_start"},
    };
    for (const auto& c : cases) {
        auto a = start(c.request, c.cmd);
        EXPECT_FALSE(a.ok) << c.request.dump().substr(0, 200);
        EXPECT_EQ(a.value, c.error) << c.request.dump().substr(0, 200);
    }
    // Refusals before the slot never mark a priority wait, and nothing ran.
    EXPECT_EQ(na::PRIORITY_WAIT_MS.load(), 0u);
    auto guard = na::ACTIVE.lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->get() && *guard->get());

    auto wrong_window = h->invoke("native_agent_start", json{{"request", {{"message", "hi"}}}}, "pet",
                                  "tavlinor-app://localhost/pet");
    EXPECT_EQ(wrong_window.value, "Native agent requires the main application page");
    auto unknown = start(json{{"message", "hi"}, {"extra", 1}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_NE(unknown.value.get<std::string>().find("unknown field `extra`"), std::string::npos);
}

TEST_F(StartCommands, OneRunAtATimeAndAuxiliaryChatsDefer) {
    auto live = std::make_shared<native_agent_core::NativeRun>(base::uuid_v4(), native_agent_core::RunKind::main);
    {
        auto guard = na::ACTIVE.lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(native_agent_core::claim_native_run_slot(guard->get(), live, false));
    }
    auto busy = start(json{{"message", "again"}});
    EXPECT_EQ(busy.value, "A native run is already active; cancel it before starting another");
    EXPECT_GT(na::PRIORITY_WAIT_MS.load(), 0u);
    auto busy_worker = start(json{{"task", "t"}}, "native_worker_start");
    EXPECT_EQ(busy_worker.value, "A native run is already active; cancel it before starting another");
    auto auxiliary = start(json{{"message", "side"}}, "native_agent_start_auxiliary_chat");
    ASSERT_TRUE(auxiliary.ok);
    EXPECT_TRUE(auxiliary.value.is_null());

    // A finished run in the slot never blocks the next start.
    live->finish();
    auto first = start(json{{"message", "hello"}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    const std::string run_id = first.value["runId"];
    EXPECT_TRUE(base::is_uuid_text(run_id));
    EXPECT_EQ(first.value.dump().rfind(R"({"runId":)", 0), 0u);
    const std::filesystem::path folder = first.value["workspace"].get<std::string>();
    EXPECT_EQ(folder.filename(), "native-agent-workspace");
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    {
        auto guard = na::ACTIVE.lock();
        ASSERT_TRUE(guard && guard->get() && *guard->get());
        EXPECT_EQ((*guard->get())->id, run_id);
        EXPECT_TRUE((*guard->get())->gemma4_e4b.load());
    }

    // The run this test started ends before the test does: cancelled (unless
    // it has already ended and left the slot), then its "done".
    auto cancelled = h->invoke("native_agent_cancel", json{{"request", {{"runId", run_id}}}});
    EXPECT_TRUE(cancelled.ok || cancelled.value == "Native run ID does not match the active run")
        << cancelled.value.dump();
    auto seen = h->events_until([&](const auto& e) {
        return e.event == "tavlinor://native-agent" && e.payload.value("runId", "") == run_id &&
               e.payload.value("type", "") == "done";
    });
    ASSERT_FALSE(seen.empty()) << "no event of the started run within 30 s";
    EXPECT_EQ(seen.back().payload.value("type", ""), "done") << "no done of the started run within 30 s";
}

TEST(Workspace, CreatedPrivateAndNeverRepaired) {
    auto data = test_support::temp_dir("launch-ws");
    auto paths = *support::state::storage_paths_in(data);
    auto first = na::workspace(paths);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, std::filesystem::canonical(paths.root / "native-agent-workspace"));
    EXPECT_EQ(*na::workspace(paths), *first);

    ::chmod(first->c_str(), 0750);
    EXPECT_EQ(na::workspace(paths).error(), "Native workspace must have private 0700 permissions");
    struct stat st{};
    ::stat(first->c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    std::filesystem::remove_all(*first);

    auto target = data / "elsewhere";
    std::filesystem::create_directory(target);
    ::chmod(target.c_str(), 0700);
    std::filesystem::create_directory_symlink(target, paths.root / "native-agent-workspace");
    EXPECT_EQ(na::workspace(paths).error(), "Native workspace must be a real private directory");
    std::filesystem::remove(paths.root / "native-agent-workspace");

    std::filesystem::create_directory_symlink(data / "missing", paths.root / "native-agent-workspace");
    EXPECT_EQ(na::workspace(paths).error(), "Cannot create private native workspace: File exists");
    std::filesystem::remove(paths.root / "native-agent-workspace");

    test_support::write_file(paths.root / "native-agent-workspace", "x");
    EXPECT_EQ(na::workspace(paths).error(), "Native workspace must be a real private directory");
    std::filesystem::remove_all(data);
}
