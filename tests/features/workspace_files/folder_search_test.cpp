#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "features/policy/api/run_policy.hpp"
#include "features/tools/api/routers.hpp"
#include "features/workspace_files/folder_search_tool.hpp"
#include "fixture.hpp"

namespace fs = std::filesystem;
using namespace native_agent;

namespace {

class PlainOrigin final : public ExecutionOrigin {
public:
    Status verify(const fs::path&) const override { return base::ok(); }
    std::optional<Json> label() const override { return std::nullopt; }
    native_global_policy::NativeMainActor* direct_main_actor() const override { return nullptr; }
};

// "workspace_find" through the prepare router, the approval and the execute
// router, over a temporary Documents folder.
class WorkspaceFind : public ::testing::Test {
protected:
    fixture::TempDir tmp;
    fs::path docs = fs::path(tmp.path()) / "Documents";
    fs::path resolved = docs;
    std::shared_ptr<PlainOrigin> origin = std::make_shared<PlainOrigin>();
    native_agent_core::RunRef run = std::make_shared<native_agent_core::NativeRun>("run-1", native_agent_core::RunKind::main);
    PrepareContext prepare_ctx;
    ExecuteContext execute_ctx;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        fixture::mkdirs(docs.string());
        fixture::mkdirs(tmp / "store");
        auto policy = native_global_policy::NativeRunPolicy::load_for_actor(tmp / "store", "run-1", std::nullopt,
                                                                             nullptr, std::nullopt);
        ASSERT_TRUE(policy) << policy.error();
        auto shared = std::make_shared<const native_global_policy::NativeRunPolicy>(std::move(*policy));
        const HostModel model{"gpt-5", false, "https://api.example.test/v1/chat/completions",
                              [](const fs::path&) { return base::ok(); }};
        auto resolve = [this](std::string_view word) -> Result<fs::path> {
            if (word == "documents") return resolved;
            return base::fail("Downloads folder unavailable");
        };
        prepare_ctx.origin = execute_ctx.origin = origin;
        prepare_ctx.storage_root = execute_ctx.storage_root = tmp / "store";
        prepare_ctx.model = execute_ctx.model = model;
        prepare_ctx.run = execute_ctx.run = run;
        prepare_ctx.policy = execute_ctx.policy = shared;
        prepare_ctx.start_binding = execute_ctx.start_binding = std::string("binding");
        prepare_ctx.run_deadline = execute_ctx.run_deadline = base::mono_now() + std::chrono::minutes(10);
        prepare_ctx.resolve_folder = execute_ctx.resolve_folder = resolve;
    }

    Result<PreparedToolCall> prepare(const Json& args) {
        return run_worker::prepare_tool_call(prepare_ctx, "workspace_find", args, "run-1");
    }
    Result<Json> execute(PreparedToolCall call) {
        return run_worker::execute_tool_call(execute_ctx, std::move(call.call), "run-1", cancel,
                                             base::mono_now() + std::chrono::minutes(5));
    }
    Result<Json> find(const std::string& query) {
        auto prepared = prepare({{"folder", "documents"}, {"query", query}});
        if (!prepared) return base::fail(prepared.error());
        return execute(std::move(*prepared));
    }
    void touch(const std::string& rel) { fixture::write_file(docs.string() + "/" + rel, "x"); }
    void folder(const std::string& rel) { fixture::mkdirs(docs.string() + "/" + rel); }
};

std::set<std::pair<std::string, std::string>> matches(const Json& result) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& m : result["matches"]) out.emplace(m["path"], m["kind"]);
    return out;
}

TEST_F(WorkspaceFind, ArgumentsAreRefusedInOrder) {
    struct Case {
        Json args;
        const char* error;
    };
    const Case cases[] = {
        {Json::array({"documents", "a"}), "workspace_find arguments must be an object"},
        {{{"folder", "documents"}, {"query", "a"}, {"extra", 1}}, "workspace_find accepts only folder and query"},
        {{{"folder", "documents"}, {"path", "a"}}, "workspace_find accepts only folder and query"},
        {{{"folder", 1}, {"query", "a"}}, "folder must be documents or downloads"},
        {{{"folder", "Documents"}, {"query", "a"}}, "Only host Documents/Downloads folders are supported"},
        {{{"folder", "/etc"}, {"query", "a"}}, "Only host Documents/Downloads folders are supported"},
        {{{"folder", "documents"}, {"query", 5}}, "query must be a string"},
        {{{"folder", "documents"}, {"query", ""}}, "query must be 1..128 UTF-8 bytes without controls"},
        {{{"folder", "documents"}, {"query", "a\tb"}}, "query must be 1..128 UTF-8 bytes without controls"},
        {{{"folder", "documents"}, {"query", "a\u0085b"}}, "query must be 1..128 UTF-8 bytes without controls"},
        {{{"folder", "documents"}, {"query", std::string(129, 'a')}},
         "query must be 1..128 UTF-8 bytes without controls"},
        {{{"folder", "downloads"}, {"query", "a"}}, "Downloads folder unavailable"},
    };
    for (const auto& c : cases) {
        auto r = prepare(c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
    }
    EXPECT_TRUE(prepare({{"folder", "documents"}, {"query", std::string(128, 'a')}}));
}

TEST_F(WorkspaceFind, FindsNamesIgnoringCaseAndSkipsHiddenNamesAndLinks) {
    touch("Quarterly REPORT.txt");
    folder("reports");
    touch("reports/report-2026.md");
    touch(".report-hidden");
    touch("other.txt");
    fs::create_symlink(docs / "other.txt", docs / "report-link");
    fs::create_directory_symlink("/etc", docs / "etc-report");

    auto prepared = prepare({{"folder", "documents"}, {"query", "RePort"}});
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->call.prepared.variant, Variant::FolderSearch);
    const Json& card = prepared->summary;
    EXPECT_EQ(card["tool"], "workspace_find");
    EXPECT_EQ(card["folder"], "documents");
    EXPECT_EQ(card["selectedFolder"], docs.string());
    EXPECT_EQ(card["query"], "RePort");
    EXPECT_EQ(card["maxEntries"], 1000);
    EXPECT_EQ(card["maxResults"], 40);
    EXPECT_EQ(card["maxDepth"], 4);
    EXPECT_EQ(card["operation"], "file and folder names only; no file contents or writes");
    EXPECT_EQ(card["warning"],
              "Matching names and paths are untrusted data and will be sent to the selected local model or configured "
              "API. This does not grant access to read or modify any discovered file.");

    auto result = execute(std::move(*prepared));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["tool"], "workspace_find");
    EXPECT_EQ((*result)["query"], "RePort");
    EXPECT_EQ(matches(*result), (std::set<std::pair<std::string, std::string>>{
                                    {"Quarterly REPORT.txt", "file"},
                                    {"reports", "directory"},
                                    {"reports/report-2026.md", "file"}}));
    EXPECT_EQ((*result)["entriesInspected"], 7);  // the hidden name and both links are counted
    EXPECT_EQ((*result)["truncated"], false);     // links are skipped silently
    EXPECT_EQ((*result)["notice"],
              "Names only, not a complete snapshot. Hidden names, symlinks and unsupported entries are excluded. "
              "Discovered paths do not grant read/write permission.");
    // The matching folder comes before the matches inside it.
    const auto& list = (*result)["matches"];
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]["path"] == "reports/report-2026.md") {
            EXPECT_TRUE(i > 0 && list[i - 1]["path"] == "reports");
        }
    }

    EXPECT_EQ((*find("reports/report"))["matches"].size(), 0u);  // only single names are compared
}

TEST_F(WorkspaceFind, LimitsSetTruncated) {
    folder("a/b/c/deep-hit");
    touch("a/b/c/deep-hit/deep-inner");
    auto deep = find("deep");
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(matches(*deep), (std::set<std::pair<std::string, std::string>>{{"a/b/c/deep-hit", "directory"}}));
    EXPECT_EQ((*deep)["truncated"], true);
    fs::remove_all(docs / "a");

    for (int i = 0; i < 40; ++i) touch("hit-" + std::to_string(i));
    auto forty = find("hit");
    ASSERT_TRUE(forty) << forty.error();
    EXPECT_EQ((*forty)["matches"].size(), 40u);
    EXPECT_EQ((*forty)["truncated"], true);

    for (int i = 0; i < 1000; ++i) touch("miss-" + std::to_string(i));
    auto many = find("nothing-like-this");
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ((*many)["entriesInspected"], 1000);
    EXPECT_EQ((*many)["matches"].size(), 0u);
    EXPECT_EQ((*many)["truncated"], true);
}

TEST_F(WorkspaceFind, AMovedOrReplacedFolderIsRefusedAtTheEnd) {
    touch("a.txt");
    auto gone = prepare({{"folder", "documents"}, {"query", "a"}});
    ASSERT_TRUE(gone) << gone.error();
    fs::rename(docs, tmp / "Moved");
    EXPECT_EQ(execute(std::move(*gone)).error(), "No such file or directory (os error 2)");

    EXPECT_EQ(prepare({{"folder", "documents"}, {"query", "a"}}).error(), "No such file or directory (os error 2)");
    fs::rename(tmp / "Moved", docs);
    auto replaced = prepare({{"folder", "documents"}, {"query", "a"}});
    ASSERT_TRUE(replaced) << replaced.error();
    fs::rename(docs, tmp / "Moved");
    fixture::mkdirs(docs.string());
    EXPECT_EQ(execute(std::move(*replaced)).error(), "Selected folder moved or replaced; select it again");
}

TEST_F(WorkspaceFind, HostFoldersThroughLinksOrOfOthersAreRefused) {
    fs::create_directory_symlink(docs, tmp / "LinkedDocs");
    resolved = tmp / "LinkedDocs";
    EXPECT_EQ(prepare({{"folder", "documents"}, {"query", "a"}}).error(),
              "Not a directory (os error 20)");  // O_DIRECTORY with O_NOFOLLOW on a link
    resolved = docs / ".." / "Documents";
    EXPECT_EQ(prepare({{"folder", "documents"}, {"query", "a"}}).error(), "Non-normal host folder path");
    resolved = "Documents";
    EXPECT_EQ(prepare({{"folder", "documents"}, {"query", "a"}}).error(), "Host folder must be absolute");
    resolved = docs;
    ASSERT_EQ(::chown(docs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare({{"folder", "documents"}, {"query", "a"}}).error(), "Folder must be owned by current user");
}

// The module's own refusals that the routers never reach.
TEST(FolderSearchTool, AnotherTurnACancelOrAPassedDeadlineReadsNothing) {
    fixture::TempDir tmp;
    fixture::write_file(tmp / "a.txt", "x");
    const Json args{{"folder", "documents"}, {"query", "a"}};
    std::atomic<bool> cancel{false};
    const auto later = file_text::now() + std::chrono::minutes(1);
    using native_folder_search_tool::PreparedSearch;
    auto run = [&](std::string_view turn, file_text::Deadline deadline) {
        auto prepared = PreparedSearch::prepare(tmp.path(), "turn-1", args);
        if (!prepared) return prepared.error();
        auto result = std::move(*prepared).execute(turn, cancel, deadline);
        return result ? std::string("found") : result.error();
    };
    EXPECT_EQ(PreparedSearch::prepare(tmp.path(), "", args).error(), "Invalid host turn");
    EXPECT_EQ(PreparedSearch::prepare(tmp.path(), std::string(129, 't'), args).error(), "Invalid host turn");

    EXPECT_EQ(run("turn-2", later), "Folder search approval belongs to another turn");
    EXPECT_EQ(run("turn-1", file_text::now()), "Folder search deadline exceeded");
    EXPECT_EQ(run("turn-1", later), "found");
    cancel = true;
    EXPECT_EQ(run("turn-1", file_text::now()), "Folder search cancelled");

    auto scope = native_folder_search::platform::Scope::prepare_host_selected(tmp.path());
    ASSERT_TRUE(scope) << scope.error();
    cancel = false;
    EXPECT_EQ(std::move(*scope).execute(false, "a", cancel, later).error(), "Fresh folder search approval required");
    scope = native_folder_search::platform::Scope::prepare_host_selected(tmp.path() + "//./");
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(std::move(*scope).execute(true, "", cancel, later).error(),
              "Search query must be 1..128 UTF-8 bytes without controls");
}

}  // namespace
