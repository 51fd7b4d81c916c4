// The create and edit-copy tools driven as the worker drives them: prepare
// road, the card the user approves, then the execute road, over a temporary
// Documents folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.hpp"
#include "features/policy/api/run_policy.hpp"
#include "features/recoverable_files/external_edit_copy.hpp"
#include "features/tools/api/routers.hpp"
#include "features/workspace_files/api/created_file_reveal.hpp"
#include "features/workspace_files/api/external_create.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "fixture.hpp"

namespace stdfs = std::filesystem;
using namespace native_agent;
using fixture::read_file;
using fixture::write_file;

namespace {

class PlainOrigin final : public ExecutionOrigin {
public:
    Status verify(const stdfs::path&) const override { return base::ok(); }
    std::optional<Json> label() const override { return std::nullopt; }
    native_global_policy::NativeMainActor* direct_main_actor() const override { return nullptr; }
};

const std::string kUncertain =
    "New file may already exist (possibly empty or partial); no rollback or automatic retry. Inspect the approved "
    "destination before another action. ";

class CreateTools : public ::testing::Test {
protected:
    void SetUp() override {
        docs_ = dir_ + "/Documents";
        fixture::mkdirs(dir_ + "/store");
        fixture::mkdirs(docs_);
        run_ = std::make_shared<native_agent_core::NativeRun>("run-1", native_agent_core::RunKind::main);
        auto origin = std::make_shared<PlainOrigin>();
        auto policy = native_global_policy::NativeRunPolicy::load_for_actor(dir_ + "/store", "run-1", std::nullopt,
                                                                            nullptr, std::nullopt);
        ASSERT_TRUE(policy) << policy.error();
        auto shared = std::make_shared<const native_global_policy::NativeRunPolicy>(std::move(*policy));
        const HostModel model{"gpt-5", false, "https://api.example.test/v1/chat/completions",
                              [](const stdfs::path&) { return base::ok(); }};
        auto folder = [this](std::string_view word) -> Result<stdfs::path> {
            if (word == "documents") return stdfs::path(docs_);
            return base::fail("Downloads folder unavailable");
        };
        prepare_.origin = execute_.origin = origin;
        prepare_.storage_root = execute_.storage_root = stdfs::path(dir_) / "store";
        prepare_.model = execute_.model = model;
        prepare_.run = execute_.run = run_;
        prepare_.policy = execute_.policy = shared;
        prepare_.start_binding = execute_.start_binding = std::string("binding");
        prepare_.run_deadline = execute_.run_deadline = base::mono_now() + std::chrono::minutes(10);
        prepare_.resolve_folder = execute_.resolve_folder = folder;
    }

    Result<PreparedToolCall> prepare(std::string_view tool, const Json& args) {
        return run_worker::prepare_tool_call(prepare_, tool, args, "run-1");
    }
    Result<Json> execute(PreparedToolCall call) {
        return run_worker::execute_tool_call(execute_, std::move(call.call), "run-1", cancel_,
                                             base::mono_now() + std::chrono::minutes(1));
    }
    std::string prepare_error(std::string_view tool, const Json& args) {
        auto r = prepare(tool, args);
        return r ? std::string("prepared") : r.error();
    }
    // Prepares and executes; the error text of whichever failed.
    std::string run_error(std::string_view tool, const Json& args) {
        auto p = prepare(tool, args);
        if (!p) return p.error();
        auto r = execute(std::move(*p));
        return r ? std::string("executed") : r.error();
    }
    static Json create_args(const std::string& path, const std::string& content) {
        return Json{{"folder", "documents"}, {"path", path}, {"content", content}};
    }

    fixture::TempDir tmp_;
    std::string dir_ = tmp_.path();
    std::string docs_;
    native_agent_core::RunRef run_;
    PrepareContext prepare_;
    ExecuteContext execute_;
    CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

std::string sha(const std::string& text) { return file_text::sha256_hex(text); }

}  // namespace

TEST_F(CreateTools, CreatesTheApprovedFileOnceWithTheExactContent) {
    fixture::mkdirs(docs_ + "/sub");
    const std::string content = "line one\r\n\tline two\n";
    auto prepared = prepare("workspace_create", create_args("sub/Notes.MD", content));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->call.prepared.variant, Variant::Create);
    const Json& card = prepared->summary;
    EXPECT_EQ(card["tool"], "workspace_create");
    EXPECT_EQ(card["selectedFile"], docs_ + "/sub/Notes.MD");
    EXPECT_EQ(card["content"], content);
    EXPECT_EQ(card["bytes"], content.size());
    EXPECT_EQ(card["sha256"], sha(content));
    EXPECT_EQ(card["warning"],
              "Create this new file only. Existing files/directories are never replaced. No new parent directories, "
              "deletion or retries. Cancellation or I/O failure after creation may leave an empty/partial file. On "
              "Unix the approved directory handle is pinned, but concurrent renames can make the final location "
              "uncertain; such changes are reported, not retried.");
    EXPECT_FALSE(fixture::exists(docs_ + "/sub/Notes.MD"));  // nothing before approval

    // A second preparation of the same name, approved later, must not replace the first file.
    auto twin = prepare("workspace_create", create_args("sub/Notes.MD", "other"));
    ASSERT_TRUE(twin) << twin.error();

    auto result = execute(std::move(*prepared));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"tool", "workspace_create"},
                             {"folder", "documents"},
                             {"path", "sub/Notes.MD"},
                             {"bytes", content.size()},
                             {"sha256", sha(content)},
                             {"created", true},
                             {"overwrite", false},
                             {"localRevealAvailable", false},
                             {"notice", "Created once and file contents flushed. No further permission. Directory "
                                        "durability is platform-dependent; concurrent Unix renames are not an atomic "
                                        "path-containment guarantee."}}));
    EXPECT_EQ(read_file(docs_ + "/sub/Notes.MD"), content);
    EXPECT_EQ(fixture::mode_of(docs_ + "/sub/Notes.MD"), 0600u);

    EXPECT_EQ(execute(std::move(*twin)).error(), "Destination already exists; no overwrite");
    EXPECT_EQ(read_file(docs_ + "/sub/Notes.MD"), content);
}

TEST_F(CreateTools, ArgumentAndPathRefusals) {
    const std::string big(16'385, 'a');
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array(), "workspace_create arguments must be an object"},
        {{{"folder", "documents"}, {"path", "a.txt"}}, "workspace_create accepts only folder,path,content"},
        {{{"folder", "documents"}, {"path", "a.txt"}, {"content", ""}, {"x", 1}},
         "workspace_create accepts only folder,path,content"},
        {{{"folder", 1}, {"path", "a.txt"}, {"content", ""}}, "Invalid folder"},
        {{{"folder", "Documents"}, {"path", "a.txt"}, {"content", ""}}, "Only Documents/Downloads are supported"},
        {{{"folder", "documents"}, {"path", 1}, {"content", ""}}, "Invalid path"},
        {create_args("a<b.txt", ""), "Invalid relative text path"},
        {create_args("a\u0085.txt", ""), "Invalid relative text path"},
        {create_args("/etc/x.txt", ""), "Hidden, ambiguous or escaping paths are unsupported"},
        {create_args("a//b.txt", ""), "Hidden, ambiguous or escaping paths are unsupported"},
        {create_args("../store/x.txt", ""), "Hidden, ambiguous or escaping paths are unsupported"},
        {create_args(".hidden.txt", ""), "Hidden, ambiguous or escaping paths are unsupported"},
        {create_args("a /b.txt", ""), "Hidden, ambiguous or escaping paths are unsupported"},
        {create_args("1/2/3/4/5/6/7/8/9.txt", ""), "Hidden, ambiguous or escaping paths are unsupported"},
        {create_args("report.pdf", ""), "Only txt/md/csv/json creation supported"},
        {create_args("README", ""), "Only txt/md/csv/json creation supported"},
        {{{"folder", "documents"}, {"path", "a.txt"}, {"content", 5}}, "Content must be UTF-8 text"},
        {create_args("a.txt", big), "Content must be plain text, at most 16 KiB"},
        {create_args("a.txt", std::string("a\0b", 3)), "Content must be plain text, at most 16 KiB"},
        {create_args("a.txt", "esc\x1b"), "Content must be plain text, at most 16 KiB"},
        {create_args("missing/a.txt", ""), "No such file or directory (os error 2)"},
        {{{"folder", "downloads"}, {"path", "a.txt"}, {"content", ""}}, "Downloads folder unavailable"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(prepare_error("workspace_create", args), text) << args.dump();
    // The limits themselves pass (8 segments reach a missing folder, not a path refusal).
    EXPECT_EQ(prepare_error("workspace_create", create_args("a.json", std::string(16'384, 'x'))), "prepared");
    EXPECT_EQ(prepare_error("workspace_create", create_args("1/2/3/4/5/6/7/8.txt", "")),
              "No such file or directory (os error 2)");
    EXPECT_TRUE(stdfs::is_empty(docs_));
}

TEST_F(CreateTools, LinksExistingNamesAndUnsafeFoldersAreRefusedAndNothingChanges) {
    write_file(docs_ + "/taken.txt", "keep");
    fixture::mkdirs(docs_ + "/dir.txt");
    stdfs::create_symlink(dir_ + "/store", docs_ + "/linked");
    stdfs::create_symlink(dir_ + "/nowhere.txt", docs_ + "/dangling.txt");
    fixture::mkdirs(docs_ + "/shared", 0770);
    for (const std::string name : {"taken.txt", "dir.txt", "dangling.txt"})
        EXPECT_EQ(prepare_error("workspace_create", create_args(name, "x")), "Destination already exists; no overwrite")
            << name;
    EXPECT_EQ(prepare_error("workspace_create", create_args("linked/a.txt", "x")),
              "Not a directory (os error 20)");  // O_DIRECTORY with O_NOFOLLOW on a link
    EXPECT_EQ(prepare_error("workspace_create", create_args("shared/a.txt", "x")),
              "Selected directory must be current-user owned and not group/world writable");
    EXPECT_EQ(read_file(docs_ + "/taken.txt"), "keep");
    EXPECT_FALSE(fixture::exists(dir_ + "/store/a.txt"));
    EXPECT_FALSE(fixture::exists(dir_ + "/nowhere.txt"));
}

TEST_F(CreateTools, AFolderReplacedAfterApprovalStopsTheCreation) {
    fixture::mkdirs(docs_ + "/sub");
    auto prepared = prepare("workspace_create", create_args("sub/a.txt", "x"));
    ASSERT_TRUE(prepared) << prepared.error();
    stdfs::rename(docs_ + "/sub", docs_ + "/old");
    fixture::mkdirs(docs_ + "/sub");
    EXPECT_EQ(execute(std::move(*prepared)).error(), "Selected parent moved or replaced");
    EXPECT_FALSE(fixture::exists(docs_ + "/sub/a.txt"));
    EXPECT_FALSE(fixture::exists(docs_ + "/old/a.txt"));

    // A name that comes into being after approval is never replaced.
    auto late = prepare("workspace_create", create_args("b.txt", "new"));
    ASSERT_TRUE(late) << late.error();
    stdfs::create_symlink(dir_ + "/store/target.txt", docs_ + "/b.txt");
    EXPECT_EQ(execute(std::move(*late)).error(), "Destination already exists; no overwrite");
    EXPECT_FALSE(fixture::exists(dir_ + "/store/target.txt"));
}

TEST_F(CreateTools, TheRunsCatalogKeepsTheReceiptWhichNoticesLaterChanges) {
    auto catalog = native_created_file_reveal::Catalog::create("run-1", "binding");
    ASSERT_TRUE(catalog);
    auto cell = std::make_shared<native_created_file_reveal::CatalogCell>(std::move(*catalog));
    execute_.created_results = cell;
    auto result = execute(*prepare("workspace_create", create_args("kept.csv", "a,b\n")));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["localRevealAvailable"], true);

    auto guard = cell->catalog.lock();
    ASSERT_TRUE(guard);
    ASSERT_EQ(guard->get().receipts().size(), 1u);
    const auto& receipt = guard->get().receipts().front();
    EXPECT_EQ(receipt.selected_file(), docs_ + "/kept.csv");
    std::atomic<bool> never{false};
    const auto soon = fixture::soon();
    EXPECT_TRUE(receipt.verify("run-1", never, soon));
    EXPECT_EQ(receipt.verify("run-2", never, soon).error(), "Created result belongs to another run");
    {
        std::ofstream append(docs_ + "/kept.csv", std::ios::app);
        append << "c,d\n";
    }
    EXPECT_EQ(receipt.verify("run-1", never, soon).error(), "Created content changed; reveal denied");
}

TEST(CreateModule, TurnCancelAndDeadlineComeBeforeTheCreation) {
    fixture::TempDir tmp;
    const Json args{{"folder", "documents"}, {"path", "a.txt"}, {"content", "x"}};
    std::atomic<bool> never{false}, cancelled{true};
    using native_external_create::PreparedCreate;
    EXPECT_EQ(PreparedCreate::prepare(tmp.path(), "", args).error(), "Invalid host turn");
    EXPECT_EQ(PreparedCreate::prepare(tmp.path(), std::string(129, 't'), args).error(), "Invalid host turn");
    EXPECT_EQ(PreparedCreate::prepare("relative/dir", "t", args).error(), "Host folder must be absolute");
    EXPECT_EQ(PreparedCreate::prepare(tmp.path() + "/../x", "t", args).error(), "Invalid host folder");

    auto other = *PreparedCreate::prepare(tmp.path(), "turn-1", args);
    EXPECT_EQ(std::move(other).execute_retained("turn-2", never, fixture::soon()).error(),
              "Create approval belongs to another turn");
    auto stopped = *PreparedCreate::prepare(tmp.path(), "turn-1", args);
    EXPECT_EQ(std::move(stopped).execute_retained("turn-1", cancelled, fixture::soon()).error(), "Create cancelled");
    auto late = *PreparedCreate::prepare(tmp.path(), "turn-1", args);
    EXPECT_EQ(std::move(late).execute_retained("turn-1", never, base::mono_now()).error(), "Create deadline exceeded");
    EXPECT_FALSE(fixture::exists(tmp / "a.txt"));

    // Once the file exists, a failure says it may be there and leaves it.
    auto created = *PreparedCreate::prepare(tmp.path(), "turn-1", args);
    auto done = std::move(created).execute_retained("turn-1", never, fixture::soon());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(native_external_create::uncertain("Create cancelled"), kUncertain + "Create cancelled");
}

// ---- the edited copy ------------------------------------------------------

class EditCopy : public CreateTools {
protected:
    void SetUp() override {
        CreateTools::SetUp();
        write_file(docs_ + "/src.txt", source_);
    }
    Json args(const std::string& old_text, const std::string& new_text, const std::string& dest = "copy.md") {
        return Json{{"folder", "documents"},          {"source_path", "src.txt"}, {"destination_path", dest},
                    {"expected_sha256", sha(source_)}, {"old_text", old_text},     {"new_text", new_text}};
    }
    std::string source_ = "alpha beta gamma beta2\n";
};

TEST_F(EditCopy, TheCopyHoldsTheEditAndTheOriginalIsUnchanged) {
    auto prepared = prepare("workspace_edit_copy", args("gamma", "GAMMA"));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->call.prepared.variant, Variant::EditCopy);
    const std::string edited = "alpha beta GAMMA beta2\n";
    const Json& card = prepared->summary;
    EXPECT_EQ(card["selectedSource"], docs_ + "/src.txt");
    EXPECT_EQ(card["selectedDestination"], docs_ + "/copy.md");
    EXPECT_EQ(card["sourceSha256"], sha(source_));
    EXPECT_EQ(card["destinationSha256"], sha(edited));
    EXPECT_EQ(card["original"], source_);
    EXPECT_EQ(card["replacement"], edited);
    EXPECT_EQ(card["bytes"], edited.size());
    EXPECT_EQ(card["warning"],
              "Create a NEW edited copy of this approved source snapshot. The original is never changed or deleted, "
              "even if it changes after preview. This is NOT an in-place edit. Existing destinations are never "
              "replaced. Cancellation or I/O failure after creation may leave an empty/partial new file; inspect "
              "before retrying.");
    EXPECT_EQ(card["creationSafety"].get<std::string>().substr(0, 30), "Create this new file only. Exi");
    EXPECT_FALSE(fixture::exists(docs_ + "/copy.md"));

    auto result = execute(std::move(*prepared));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"tool", "workspace_edit_copy"},
                             {"folder", "documents"},
                             {"source_path", "src.txt"},
                             {"destination_path", "copy.md"},
                             {"source_sha256", sha(source_)},
                             {"sha256", sha(edited)},
                             {"bytes", edited.size()},
                             {"created", true},
                             {"source_modified", false},
                             {"snapshot_based", true},
                             {"notice", "New edited copy created from the approved snapshot; original was not "
                                        "modified. Source may have changed after preview. Not an in-place edit or "
                                        "further authorization."}}));
    EXPECT_EQ(read_file(docs_ + "/copy.md"), edited);
    EXPECT_EQ(read_file(docs_ + "/src.txt"), source_);

    // An empty replacement deletes the occurrence.
    EXPECT_EQ(run_error("workspace_edit_copy", args(" gamma", "", "cut.txt")), "executed");
    EXPECT_EQ(read_file(docs_ + "/cut.txt"), "alpha beta beta2\n");
}

TEST_F(EditCopy, Refusals) {
    Json seven = args("gamma", "G");
    seven["x"] = 1;
    Json misspelt = args("gamma", "G");
    misspelt.erase("new_text");
    misspelt["newtext"] = "G";
    Json numeric = args("gamma", "G");
    numeric["new_text"] = 5;
    Json capital = args("gamma", "G");
    capital["folder"] = "Documents";
    Json same = args("gamma", "G", "src.txt");
    same["expected_sha256"] = "bad";  // the same-path refusal comes before the digest is looked at
    Json upper = args("gamma", "G");
    upper["expected_sha256"] = base::text::ascii_upper(sha(source_));
    Json stale = args("gamma", "G");
    stale["expected_sha256"] = sha("an earlier version");
    const std::string accepts =
        "workspace_edit_copy accepts only folder,source_path,destination_path,expected_sha256,old_text,new_text";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json("text"), "workspace_edit_copy arguments must be an object"},
        {seven, accepts},
        {misspelt, accepts},
        {numeric, "All edit-copy arguments must be strings"},
        {capital, "Only host Documents/Downloads are supported"},
        {same, "Edited copy must use a different, new destination; no in-place edit"},
        {upper, "expected_sha256 must be the exact lowercase SHA256 from a previous source read"},
        {args("", "G"), "Replacement requires one nonempty exact match within 16 KiB"},
        {args("gamma", std::string(16'385, 'g')), "Replacement requires one nonempty exact match within 16 KiB"},
        {args("gamma", "bell\a"), "Content must be plain text, at most 16 KiB"},
        {args("gamma", "G", "copy.pdf"), "Only txt/md/csv/json creation supported"},
        {stale, "Source version changed; read it again and obtain fresh approval. No files changed."},
        {args("beta", "B"), "Exact edit-copy plan rejected: Ambiguous"},
        {args("delta", "D"), "Exact edit-copy plan rejected: NotFound"},
        {args("gamma", "gamma"), "Exact edit-copy plan rejected: NoChange"},
    };
    for (const auto& [a, text] : cases) EXPECT_EQ(prepare_error("workspace_edit_copy", a), text) << a.dump();

    // An existing destination, also one that appears after approval, is never replaced.
    write_file(docs_ + "/taken.txt", "keep");
    EXPECT_EQ(prepare_error("workspace_edit_copy", args("gamma", "G", "taken.txt")),
              "Destination already exists; no overwrite");
    auto prepared = prepare("workspace_edit_copy", args("gamma", "G", "late.txt"));
    ASSERT_TRUE(prepared) << prepared.error();
    write_file(docs_ + "/late.txt", "first");
    EXPECT_EQ(execute(std::move(*prepared)).error(), "Destination already exists; no overwrite");
    EXPECT_EQ(read_file(docs_ + "/late.txt"), "first");

    // An edit that grows the text past 16 KiB is refused by the creation's content rule.
    write_file(docs_ + "/big.txt", std::string(16'000, 'a') + "X");
    Json grow{{"folder", "documents"},
              {"source_path", "big.txt"},
              {"destination_path", "bigger.txt"},
              {"expected_sha256", sha(std::string(16'000, 'a') + "X")},
              {"old_text", "X"},
              {"new_text", std::string(400, 'b')}};
    EXPECT_EQ(prepare_error("workspace_edit_copy", grow), "Content must be plain text, at most 16 KiB");
    EXPECT_EQ(read_file(docs_ + "/src.txt"), source_);
    EXPECT_FALSE(fixture::exists(docs_ + "/copy.md"));
    EXPECT_FALSE(fixture::exists(docs_ + "/bigger.txt"));
}

TEST(EditCopyModule, AnotherTurnCreatesNothing) {
    fixture::TempDir tmp;
    write_file(tmp / "src.txt", "one two");
    const Json args{{"folder", "documents"},          {"source_path", "src.txt"}, {"destination_path", "out.txt"},
                    {"expected_sha256", sha("one two")}, {"old_text", "two"},        {"new_text", "2"}};
    std::atomic<bool> never{false};
    auto copy = native_external_edit_copy::PreparedEditCopy::prepare(tmp.path(), "turn-1", args, never, fixture::soon());
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(std::move(*copy).execute("turn-2", never, fixture::soon()).error(),
              "Edit-copy approval belongs to another turn");
    EXPECT_FALSE(fixture::exists(tmp / "out.txt"));
    EXPECT_EQ(native_external_edit_copy::PreparedEditCopy::prepare(tmp.path(), "", args, never, fixture::soon()).error(),
              "Invalid host turn");
}
