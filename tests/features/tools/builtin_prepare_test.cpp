#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "features/tools/agent_tools.hpp"
#include "features/tools/workspace_fixture.hpp"

namespace fs = std::filesystem;
using namespace native_agent_tools;

namespace {

class BuiltinPrepare : public tools_test::Workspace {
protected:
    Result<PreparedNativeTool> prep(std::string_view tool, const Json& args,
                                    std::optional<std::uint64_t> budget = std::nullopt) {
        return prepare_native_tool_with_read_budget(root_, "run-1", tool, args, budget);
    }
    std::string error(std::string_view tool, const Json& args, std::optional<std::uint64_t> budget = std::nullopt) {
        auto r = prep(tool, args, budget);
        return r ? std::string("<prepared>") : r.error();
    }
};

}  // namespace

TEST_F(BuiltinPrepare, WorkspaceAndTurnChecks) {
    EXPECT_EQ(prepare_native_tool_with_read_budget(root_, "", "read", {{"path", "a"}}, {}).error(), "invalid host turn");
    EXPECT_EQ(prepare_native_tool_with_read_budget("/nonexistent-x", std::string(129, 't'), "read", {{"path", "a"}}, {})
                  .error(),
              "invalid host turn");
    fs::create_symlink(root_, base_ / "link");
    auto via_link = prepare_native_tool_with_read_budget(base_ / "link", "t", "read", {{"path", "a"}}, {});
    ASSERT_TRUE(via_link) << via_link.error();
    EXPECT_EQ(via_link->root(), fs::canonical(root_));

    ::chmod(root_.c_str(), 0775);
    EXPECT_EQ(error("read", {{"path", "a"}}), "native workspace must be owned by the user and not writable by others");
    ::chmod(root_.c_str(), 0700);
    put("file.txt", "x");
    EXPECT_EQ(prepare_native_tool_with_read_budget(root_ / "file.txt", "t", "read", {{"path", "a"}}, {}).error(),
              "native workspace is not a directory");
    EXPECT_EQ(error("Read", {{"path", "a"}}), "unsupported NativeOnly tool");
}

TEST_F(BuiltinPrepare, RelativePathRule) {
    struct Case { Json path; const char* want; };
    const Case cases[] = {
        {"a/./b", "a/b"}, {"a//b/", "a/b"}, {"./a", "path must stay inside the native workspace"},
        {"/a", "path must stay inside the native workspace"}, {"a/../b", "path must stay inside the native workspace"},
        {"..", "path must stay inside the native workspace"}, {"c:x", "invalid relative path"},
        {"a\\b", "invalid relative path"}, {"", "invalid relative path"},
        {std::string(4097, 'a'), "invalid relative path"}, {5, "path must be a string"},
    };
    for (const auto& c : cases) {
        auto r = relative(c.path);
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.path.dump();
    }
}

TEST_F(BuiltinPrepare, ReadRequests) {
    auto plain = prep("read", {{"path", "a.txt"}});
    ASSERT_TRUE(plain);
    auto page = std::get<ReadPage>(plain->operation());
    EXPECT_EQ(page.offset, 1u);
    EXPECT_EQ(page.limit, 65537u);
    EXPECT_FALSE(page.paged);
    Json approval = plain->approval_summary();
    EXPECT_TRUE(approval["limit"].is_null());
    EXPECT_TRUE(approval["max_page_encoded_bytes"].is_null());
    EXPECT_EQ(approval["max_file_bytes"], 65536);
    EXPECT_EQ(approval["workspace"], fs::canonical(root_).string());

    auto budgeted = prep("read", {{"path", "a.txt"}}, 512);
    ASSERT_TRUE(budgeted);
    EXPECT_EQ(std::get<ReadPage>(budgeted->operation()).limit, 40u);
    EXPECT_EQ(budgeted->approval_summary()["max_page_encoded_bytes"], 512);

    const std::string hash(64, 'a');
    struct Case { Json args; std::optional<std::uint64_t> budget; const char* want; };
    const Case cases[] = {
        {{{"path", "a"}}, 63, "Invalid host read page budget"},
        {{{"path", "a"}}, 65537, "Invalid host read page budget"},
        {{{"path", "a"}, {"limit", 200}}, {}, "<prepared>"},
        {{{"path", "a"}, {"limit", 201}}, {}, "read offset exceeds file bound or limit exceeds 200 lines"},
        {{{"path", "a"}, {"offset", 65537}, {"expected_sha256", hash}}, {}, "<prepared>"},
        {{{"path", "a"}, {"offset", 65538}, {"expected_sha256", hash}}, {}, "read offset exceeds file bound or limit exceeds 200 lines"},
        {{{"path", "a"}, {"offset", 2}}, {}, "Continuation read requires expected_sha256 from the prior page"},
        {{{"path", "a"}, {"offset", 0}}, {}, "read offset/limit must be positive integers"},
        {{{"path", "a"}, {"offset", 1.5}}, {}, "read offset/limit must be positive integers"},
        {{{"offset", 1}}, {}, "read accepts path, offset, limit and expected_sha256 only"},
        {{{"path", "a"}, {"encoding", "utf8"}}, {}, "read accepts path, offset, limit and expected_sha256 only"},
        {{{"path", "a"}, {"expected_sha256", std::string(64, 'A')}}, {}, "expected_sha256 must be 64 lowercase hex digits"},
        {{{"path", "a"}, {"expected_sha256", 1}}, {}, "expected_sha256 must be a string"},
        {Json::array({"a"}), {}, "read arguments must be an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(error("read", c.args, c.budget), c.want) << c.args.dump();
}

TEST_F(BuiltinPrepare, WriteAndEditRequests) {
    auto create = prep("write", {{"path", "new.txt"}, {"content", std::string(65536, 'x')}});
    ASSERT_TRUE(create);
    EXPECT_EQ(create->approval_summary()["mode"], "create_only_no_overwrite");
    EXPECT_EQ(error("write", {{"path", "new.txt"}, {"content", std::string(65537, 'x')}}), "content exceeds 64 KiB");
    EXPECT_EQ(error("write", {{"path", "n"}, {"content", "x"}, {"mode", "w"}}), "unexpected or missing tool arguments");
    EXPECT_EQ(error("write", {{"path", "n"}, {"content", 3}}), "content must be UTF-8 text");
    EXPECT_EQ(error("edit", {{"path", "n"}, {"old_text", "a"}, {"new_text", "b"}}), "unexpected or missing tool arguments");
    const std::string hash(64, '0');
    Json edit = {{"path", "n"}, {"expected_sha256", hash}, {"old_text", ""}, {"new_text", ""}};
    EXPECT_EQ(error("edit", edit), "old_text must not be empty; to replace a whole file use write with expected_sha256");
    edit["old_text"] = "a";
    edit["replace_all"] = "yes";
    EXPECT_EQ(error("edit", edit), "replace_all must be true or false");
    edit.erase("replace_all");
    edit["new_text"] = std::string(65537, 'b');
    EXPECT_EQ(error("edit", edit), "edit text exceeds 64 KiB");
}

TEST_F(BuiltinPrepare, ChangePlans) {
    put("f.txt", "one aa two aa\n");
    const std::string hash = sha256("one aa two aa\n");
    auto edit = [&](Json extra) {
        Json args = {{"path", "f.txt"}, {"expected_sha256", hash}};
        args.update(extra);
        return error("edit", args);
    };
    EXPECT_EQ(edit({{"old_text", "aa"}, {"new_text", "b"}}),
              "edit plan: Ambiguous (old_text must appear exactly once; add surrounding lines to make it unique, or use "
              "replace_all)");
    EXPECT_EQ(edit({{"old_text", "one"}, {"new_text", "one"}}),
              "edit plan: NoChange (old_text must appear exactly once; add surrounding lines to make it unique, or use "
              "replace_all)");
    EXPECT_EQ(edit({{"old_text", "aa"}, {"new_text", "aa"}, {"replace_all", true}}), "the change leaves the file as it is");
    EXPECT_EQ(edit({{"old_text", "zz"}, {"new_text", "b"}, {"replace_all", true}}),
              "old_text was not found; read the file again and copy the text exactly");
    EXPECT_EQ(error("edit", {{"path", "f.txt"}, {"expected_sha256", std::string(64, 'A')}, {"old_text", "a"}, {"new_text", "b"}}),
              "expected_sha256 must be the sha256 a read of this file returned");
    EXPECT_EQ(error("edit", {{"path", "f.txt"}, {"expected_sha256", sha256("old")}, {"old_text", "one"}, {"new_text", "b"}}),
              "edit version conflict: the file changed since it was read; read it again");

    auto all = prep("edit", {{"path", "f.txt"}, {"expected_sha256", hash}, {"old_text", "aa"}, {"new_text", "b"}, {"replace_all", true}});
    ASSERT_TRUE(all) << all.error();
    Json approval = all->approval_summary();
    EXPECT_EQ(approval["diff"], (Json{{"kind", "replace_all"}, {"count", 2}, {"old_text", "aa"}, {"new_text", "b"}}));
    EXPECT_EQ(std::get<EditOp>(all->operation()).replacement, "one b two b\n");
    EXPECT_EQ(approval["original"], "one aa two aa\n");
    EXPECT_EQ(approval["replacement_sha256"], sha256("one b two b\n"));

    auto overlapping_file = [&] { put("o.txt", "aaa"); };
    overlapping_file();
    EXPECT_EQ(error("edit", {{"path", "o.txt"}, {"expected_sha256", sha256("aaa")}, {"old_text", "aa"}, {"new_text", "b"}}),
              "edit plan: Ambiguous (old_text must appear exactly once; add surrounding lines to make it unique, or use "
              "replace_all)");

    auto rewrite = prep("write", {{"path", "f.txt"}, {"content", "new"}, {"expected_sha256", hash}});
    ASSERT_TRUE(rewrite) << rewrite.error();
    EXPECT_EQ(rewrite->approval_summary()["tool"], "edit");
    EXPECT_EQ(rewrite->approval_summary()["diff"], (Json{{"kind", "whole_file_rewrite"}}));
    EXPECT_EQ(error("write", {{"path", "f.txt"}, {"content", "one aa two aa\n"}, {"expected_sha256", hash}}),
              "the change leaves the file as it is");

    put("bad.txt", "\xff\xfe");
    EXPECT_EQ(error("write", {{"path", "bad.txt"}, {"content", "x"}, {"expected_sha256", sha256("\xff\xfe")}}),
              "edit requires UTF-8");
    fs::create_symlink(root_ / "f.txt", root_ / "link.txt");
    EXPECT_EQ(error("write", {{"path", "link.txt"}, {"content", "x"}, {"expected_sha256", hash}}),
              "edit requires a regular non-symlink file");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "g.txt") << "g";
    fs::create_symlink(base_ / "outside", root_ / "dirlink");
    EXPECT_EQ(error("write", {{"path", "dirlink/g.txt"}, {"content", "x"}, {"expected_sha256", sha256("g")}}),
              "edit preview: ScopeDenied");
    EXPECT_TRUE(error("write", {{"path", "missing.txt"}, {"content", "x"}, {"expected_sha256", hash}}).starts_with("No such file"));
}

TEST_F(BuiltinPrepare, LargeChangeExcerpts) {
    std::string current, next;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
        current += line;
        next += (i >= 1500 && i < 1510) ? "changed\n" : line;
    }
    auto [a, b] = excerpt(current, next);
    EXPECT_TRUE(a.starts_with("\xE2\x80\xA6 (from line 1481)\nline 1480 ")) << a.substr(0, 40);
    EXPECT_TRUE(b.starts_with("\xE2\x80\xA6 (from line 1481)\nline 1480 "));
    EXPECT_NE(b.find("changed\n"), std::string::npos);
    EXPECT_TRUE(a.ends_with("line 1529 " + std::string(40, 'x') + "\n"));
    auto [small_a, small_b] = excerpt("abc", "abd");
    EXPECT_EQ(small_a, "abc");
    EXPECT_EQ(small_b, "abd");
}

TEST_F(BuiltinPrepare, CommandRequests) {
    auto fg = prep("command", {{"command", "ls"}});
    ASSERT_TRUE(fg) << fg.error();
    const auto& spec = std::get<CommandOp>(fg->operation()).spec;
    EXPECT_EQ(spec.timeout, std::chrono::seconds(120));
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-c", "ls"}));
    EXPECT_EQ(spec.max_output_bytes, 65536u);
    Json approval = fg->approval_summary();
    EXPECT_EQ(approval["environment"]["TERM"], "dumb");
    EXPECT_FALSE(approval.contains("background"));

    auto bg = prep("command", {{"command", "cat"}, {"background", true}, {"stdin", true}, {"timeout_seconds", 601}});
    ASSERT_TRUE(bg) << bg.error();
    EXPECT_TRUE(std::get<ProcessStartOp>(bg->operation()).stdin_enabled);
    EXPECT_TRUE(bg->approval_summary().contains("stdin"));

    struct Case { Json args; const char* want; };
    const Case cases[] = {
        {{{"command", "ls"}, {"timeout_seconds", 601}}, "timeout_seconds must be an integer from 1 to 600"},
        {{{"command", "ls"}, {"background", true}, {"timeout_seconds", 1801}}, "background timeout_seconds must be an integer from 1 to 1800"},
        {{{"command", "ls"}, {"background", false}}, "background must be true or omitted"},
        {{{"command", "ls"}, {"stdin", true}}, "stdin must be true on a background command, or omitted"},
        {{{"command", "ls"}, {"background", true}, {"stdin", false}}, "stdin must be true on a background command, or omitted"},
        {{{"command", "   \t"}}, "invalid or oversized command"},
        {{{"command", "\xe3\x80\x80"}}, "invalid or oversized command"},
        {{{"command", std::string("a\0b", 3)}}, "invalid or oversized command"},
        {{{"command", std::string(8193, 'a')}}, "invalid or oversized command"},
        {{{"command", std::string(8192, 'a')}}, "<prepared>"},
        {{{"command", "ls"}, {"cwd", "/"}}, "unexpected or missing tool arguments"},
        {{{"command", 1}}, "command must be a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error("command", c.args), c.want) << c.args.dump();
}

TEST_F(BuiltinPrepare, CommandEnvironmentWithoutHome) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    unsetenv("HOME");
    auto env = command_environment();
    if (old) setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(env.contains("HOME"));
    EXPECT_EQ(env.at("PATH").find("/.cargo/bin"), fs::is_directory("/.cargo/bin") ? 0u : std::string::npos);
    EXPECT_NE(env.at("PATH").find("/usr/bin"), std::string::npos);
    EXPECT_EQ(env.at("LANG"), "en_US.UTF-8");
    EXPECT_EQ(env.at("NO_COLOR"), "1");
}

TEST_F(BuiltinPrepare, ProcessRequests) {
    const std::string id = "123e4567-e89b-42d3-a456-426614174000";
    struct Case { Json args; std::optional<std::uint64_t> budget; const char* want; };
    const Case cases[] = {
        {{{"action", "write"}, {"jobId", id}, {"data", ""}, {"eof", false}}, {}, "stdin data must be <=4096 bytes; empty requires EOF"},
        {{{"action", "write"}, {"jobId", id}, {"data", ""}, {"eof", true}}, {}, "<prepared>"},
        {{{"action", "write"}, {"jobId", id}, {"data", std::string(4097, 'a')}, {"eof", false}}, {}, "stdin data must be <=4096 bytes; empty requires EOF"},
        {{{"action", "write"}, {"jobId", "nope"}, {"data", "a"}, {"eof", false}}, {}, "invalid jobId"},
        {{{"action", "write"}, {"jobId", id}, {"data", "a"}, {"eof", 1}}, {}, "eof must be boolean"},
        {{{"action", "status"}, {"jobId", "123E4567-E89B-42D3-A456-426614174000"}}, {}, "jobId must be canonical"},
        {{{"action", "status"}, {"jobId", "nope"}}, {}, "jobId must be an exact native UUID"},
        {{{"action", "status"}, {"jobId", 7}}, {}, "jobId must be a string"},
        {{{"action", "status"}, {"jobId", id}, {"stream", "stdout"}, {"offset", 0}}, {}, "Partial output requires action=poll"},
        {{{"action", "poll"}, {"jobId", id}, {"stream", "stdout"}}, {}, "unexpected or missing tool arguments"},
        {{{"action", "poll"}, {"jobId", id}, {"stream", "both"}, {"offset", 0}}, {}, "stream must be stdout or stderr"},
        {{{"action", "poll"}, {"jobId", id}, {"stream", "stdout"}, {"offset", 1048577}}, {}, "Invalid output byte cursor"},
        {{{"action", "poll"}, {"jobId", id}, {"stream", "stdout"}, {"offset", 0}, {"max_bytes", 257}}, {}, "max_bytes must be 1..256"},
        {{{"action", "kill"}, {"jobId", id}}, {}, "unsupported process action"},
    };
    for (const auto& c : cases) EXPECT_EQ(error("process", c.args, c.budget), c.want) << c.args.dump();

    EXPECT_EQ(prep("process", {{"action", "cancel"}, {"jobId", id}})->approval_summary()["poll_wait_seconds"], 1);
    EXPECT_EQ(prep("process", {{"action", "status"}, {"jobId", id}})->approval_summary()["poll_wait_seconds"], 0);
    Json page = {{"action", "poll"}, {"jobId", id}, {"stream", "stdout"}, {"offset", 0}};
    EXPECT_EQ(std::get<ProcessInspectOp>(prep("process", page, 512)->operation()).max_bytes, 16u);
    EXPECT_EQ(std::get<ProcessInspectOp>(prep("process", page)->operation()).max_bytes, 256u);
}
