#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "features/recoverable_files/inode_edit_unix.hpp"
#include "features/workspace_files/fixture.hpp"

using namespace native_inode_edit;
namespace ie = native_inode_edit::platform;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};
const std::string kLabel = "0b7f2c1e-5a4d-4c3b-9e8f-112233445566";

// A scripted host for the platform-free phases: records writes and can
// acknowledge short or zero counts, or raise the cancel flag after a write.
struct ScriptHost : steps::Host {
    std::vector<std::size_t> acks;  // per write: acknowledged count (0 = use full)
    std::vector<std::pair<std::uint64_t, std::size_t>> writes;
    std::vector<std::string> records;
    int cancel_after_writes = -1;
    bool cancelled = false;
    Status verified_backup(std::string_view, std::string_view) override { return {}; }
    Status revalidate(std::string_view) override { return {}; }
    Status record(std::string_view l) override {
        records.emplace_back(l);
        return {};
    }
    Status check_cancel_deadline() override {
        if (cancelled) return base::fail(kCancelled);
        return {};
    }
    Result<std::size_t> write_at(std::uint64_t off, std::string_view b) override {
        std::size_t n = writes.size() < acks.size() && acks[writes.size()] != SIZE_MAX ? acks[writes.size()] : b.size();
        writes.emplace_back(off, b.size());
        if (static_cast<int>(writes.size()) == cancel_after_writes) cancelled = true;
        return n;
    }
    Status set_length(std::uint64_t) override { return {}; }
    Status flush() override { return {}; }
    Status verify_same_object_and_bytes(std::string_view) override { return {}; }
};

steps::Outcome run(Result<steps::Plan> plan, steps::Host& h) { return std::move(*plan).execute(h); }

TEST(InodeEditSteps, ValidationOrder) {
    struct Case { std::string o, r, msg; } cases[] = {
        {"a", "a", "No content change requested"},
        {"a", std::string(16'385, 'x'), "Content exceeds 16 KiB"},
        {"a", std::string("x\0y", 3), "Binary content is unsupported"},
        {"a", "\x1b", "Binary content is unsupported"},
        {"a", "\x7f", "Binary content is unsupported"},
        {"a", "\xc2\x85", "Binary content is unsupported"},
        {"a", "\xff", "Content is not UTF-8"},
        {"\xff", "a", "Content is not UTF-8"},
    };
    for (auto& c : cases) EXPECT_EQ(steps::Plan::make(c.o, c.r).error(), c.msg) << c.r;
    EXPECT_TRUE(steps::Plan::make("a", "\t\r\n\xc2\xa0").has_value());
    EXPECT_TRUE(steps::Plan::make("a", std::string(16'384, 'x')).has_value());
}

TEST(InodeEditSteps, ChunksShortWritesAndFailurePhases) {
    {
        ScriptHost h;
        auto out = run(steps::Plan::make("old", std::string(10'000, 'n')), h);
        ASSERT_TRUE(std::holds_alternative<steps::Success>(out));
        EXPECT_EQ(h.writes, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
        EXPECT_EQ(h.records, (std::vector<std::string>{std::string("{\"phase\":\"attempting_unknown_until_verified\",\"replayAuthorized\":false}\n"), std::string("{\"phase\":\"content_verified_not_restore_authority\"}\n")}));
    }
    {
        ScriptHost h;
        h.acks = {100};
        (void)run(steps::Plan::make("old", std::string(5000, 'n')), h);
        EXPECT_EQ(h.writes[1].first, 100u);
    }
    {
        ScriptHost h;
        h.acks = {0};
        auto f = std::get<steps::Failure>(run(steps::Plan::make("old", "new"), h));
        EXPECT_EQ(f.phase, steps::Phase::Write);
        EXPECT_EQ(f.message, "Invalid or zero write count; no retry");
        EXPECT_TRUE(f.mutation_possible);
    }
    {
        ScriptHost h;
        h.cancel_after_writes = 1;
        auto f = std::get<steps::Failure>(run(steps::Plan::make("old", std::string(9000, 'n')), h));
        EXPECT_EQ(f.phase, steps::Phase::Write);
        EXPECT_EQ(f.written, 4096u);
        EXPECT_TRUE(f.mutation_possible);
    }
    {
        ScriptHost h;
        h.cancelled = true;
        auto f = std::get<steps::Failure>(run(steps::Plan::make("old", "new"), h));
        EXPECT_EQ(f.phase, steps::Phase::Backup);
        EXPECT_FALSE(f.mutation_possible);
    }
}

struct EditFixture : ::testing::Test {
    TempDir t;
    std::string docs = t / "Documents";
    void SetUp() override {
        fixture::mkdirs(docs + "/notes", 0755);
        ::chmod(docs.c_str(), 0755);
        fixture::write_file(docs + "/notes/a.txt", "hello world\n", 0640);
    }
    Result<std::pair<ie::Scope, std::string>> pin(const std::string& rel = "notes/a.txt") {
        return ie::Scope::prepare(docs, rel, kLabel, no_cancel, fixture::soon());
    }
    std::string backup() { return docs + "/notes/.tavlinor-content-edit-" + kLabel; }
};

TEST_F(EditFixture, EditsTheSameInodeAfterAVerifiedBackup) {
    auto ino = fixture::inode(docs + "/notes/a.txt");
    auto pinned = pin();
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ(pinned->second, "hello world\n");
    EXPECT_EQ(pinned->first.identity_summary().dump(),
              "{\"device\":\"" + std::to_string(pinned->first.object_identity().device) + "\",\"inode\":\"" +
                  std::to_string(ino) + "\"}");
    auto out = std::move(pinned->first).execute("hi\n", no_cancel, fixture::soon());
    ASSERT_TRUE(std::holds_alternative<steps::Success>(out)) << std::get<steps::Failure>(out).message;
    EXPECT_EQ(fixture::read_file(docs + "/notes/a.txt"), "hi\n");
    EXPECT_EQ(fixture::inode(docs + "/notes/a.txt"), ino);
    EXPECT_EQ(fixture::mode_of(docs + "/notes/a.txt"), 0640u);
    EXPECT_EQ(fixture::mode_of(backup()), 0700u);
    EXPECT_EQ(fixture::read_file(backup() + "/original.snapshot"), "hello world\n");
    EXPECT_EQ(fixture::mode_of(backup() + "/original.snapshot"), 0600u);
    EXPECT_EQ(fixture::read_file(backup() + "/journal.jsonl"),
              std::string("{\"phase\":\"attempting_unknown_until_verified\",\"replayAuthorized\":false}\n") + std::string("{\"phase\":\"content_verified_not_restore_authority\"}\n"));
    auto plan = fixture::read_file(backup() + "/plan.json");
    EXPECT_EQ(plan.substr(0, 20), "{\"attributesSha256\":");
    EXPECT_NE(plan.find("\"mode\":416,\"originalIdentity\":["), std::string::npos);
    EXPECT_NE(plan.find("\"target\":\"" + docs + "/notes/a.txt\",\"version\":1}"), std::string::npos);
    EXPECT_EQ(plan.back(), '}');
}

TEST_F(EditFixture, RefusesFilesWhoseMetadataCannotBeCarried) {
    std::string f = docs + "/notes/a.txt";
    struct Case { std::string setup, message; } cases[] = {
        {"ln '" + f + "' '" + docs + "/second'", "Source type, ownership, mode, links or size unsupported"},
        {"chown nobody '" + f + "'", "Source type, ownership, mode, links or size unsupported"},
        {"chmod 0660 '" + f + "'", "Source type, ownership, mode, links or size unsupported"},
        {"chmod 2640 '" + f + "'", "Source type, ownership, mode, links or size unsupported"},
        {"head -c 16385 /dev/zero | tr '\\0' x > '" + f + "'", "Source type, ownership, mode, links or size unsupported"},
        {"rm '" + f + "' && ln -s b.txt '" + f + "'", "Too many levels of symbolic links (os error 40)"},
        {"setfattr -n user.fork -v 1 '" + f + "'", "Source resource fork or unknown content/security attribute unsupported"},
        {"setfacl -m u:nobody:r '" + f + "'",
         "Extended ACL entries or query error cannot be preserved; original-object content editing is unavailable"},
        {"setfacl -m u:nobody:rx '" + docs + "/notes'", "Parent ACL grants/unknown entries or count unsupported"},
        {"chmod 0775 '" + docs + "/notes'", "Parent must be user-owned and not group/world writable"},
    };
    bool acl = fixture::acl_supported(t.path()), xattr = fixture::xattr_supported(t.path());
    for (auto& c : cases) {
        if ((!acl && c.setup.find("setfacl") != std::string::npos) ||
            (!xattr && c.setup.find("setfattr") != std::string::npos))
            continue;
        SetUp();
        fixture::sh("rm -f '" + docs + "/second' && setfacl -b '" + docs + "/notes' 2>/dev/null; chmod 0755 '" + docs +
                    "/notes'; rm -f '" + f + "'");
        fixture::write_file(f, "hello world\n", 0640);
        if (fixture::sh(c.setup + " 2>/dev/null") != 0) continue;  // chown needs privileges
        auto r = pin();
        ASSERT_FALSE(r) << c.setup;
        EXPECT_EQ(r.error(), c.message) << c.setup;
    }
}

TEST_F(EditFixture, InterferenceBetweenPinAndWriteStopsBeforeTheNextChange) {
    {
        auto pinned = pin();
        ASSERT_TRUE(pinned);
        if (fixture::sh("chgrp nogroup '" + docs + "/notes/a.txt' 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot change the group here";
        auto f = std::get<steps::Failure>(std::move(pinned->first).execute("x\n", no_cancel, fixture::soon()));
        EXPECT_EQ(f.message, "Original object identity, permissions or attributes changed");
        EXPECT_EQ(f.phase, steps::Phase::Backup);
        EXPECT_EQ(fixture::read_file(docs + "/notes/a.txt"), "hello world\n");
    }
    SetUp();
    fixture::sh("chgrp \"$(id -g)\" '" + docs + "/notes/a.txt'");
    {
        auto pinned = pin();
        ASSERT_TRUE(pinned);
        // Replace the folder of the chain by another of the same name.
        fixture::sh("mv '" + docs + "/notes' '" + docs + "/old' && mkdir -m 755 '" + docs + "/notes' && cp -p '" + docs +
                    "/old/a.txt' '" + docs + "/notes/a.txt'");
        auto f = std::get<steps::Failure>(std::move(pinned->first).execute("x\n", no_cancel, fixture::soon()));
        EXPECT_EQ(f.message, "Pinned hierarchy moved/replaced");
    }
}

TEST_F(EditFixture, ExistingBackupNameIsNeverOverwritten) {
    auto pinned = pin();
    ASSERT_TRUE(pinned);
    fixture::sh("ln -s nowhere '" + backup() + "'");
    auto f = std::get<steps::Failure>(std::move(pinned->first).execute("x\n", no_cancel, fixture::soon()));
    EXPECT_EQ(f.message, "Destination exists; no overwrite");
    EXPECT_FALSE(f.mutation_possible);
}

// The host operations one by one, with the backup disturbed between them.
TEST_F(EditFixture, BackupIsReprovedBeforeEveryUse) {
    auto make = [&] {
        auto pinned = pin();
        EXPECT_TRUE(pinned) << pinned.error();
        return std::make_unique<ie::Adapter>(std::move(pinned->first), no_cancel, fixture::soon());
    };
    const std::string original = "hello world\n";
    struct Case { std::string disturb, message; bool on_record; } cases[] = {
        {"chmod 0755 '" + backup() + "'", "Backup directory privacy changed", false},
        {"cp -p '" + backup() + "/original.snapshot' '" + backup() + "/x' && mv '" + backup() + "/x' '" + backup() +
             "/original.snapshot'",
         "Backup object/content/privacy changed", false},
        {"cp -p '" + backup() + "/journal.jsonl' '" + backup() + "/x' && mv '" + backup() + "/x' '" + backup() +
             "/journal.jsonl'",
         "Journal identity changed", true},
        {"rm '" + backup() + "/journal.jsonl'", "Named entry disappeared", true},
    };
    for (auto& c : cases) {
        fixture::sh("rm -rf '" + backup() + "'");
        auto host = make();
        ASSERT_TRUE(host->verified_backup(original, "x\n")) << c.disturb;
        ASSERT_TRUE(host->revalidate(original));
        fixture::sh(c.disturb);
        auto r = c.on_record ? host->record(steps::kAttemptLine) : host->revalidate(original);
        ASSERT_FALSE(r) << c.disturb;
        EXPECT_EQ(r.error(), c.message) << c.disturb;
    }
    fixture::sh("rm -rf '" + backup() + "'");
    auto host = make();
    ASSERT_TRUE(host->verified_backup(original, "x\n"));
    if (fixture::sh("chgrp nogroup '" + docs + "/notes/a.txt' 2>/dev/null") == 0) {
        EXPECT_EQ(host->write_at(0, "x").error(), "Original object identity, permissions or attributes changed");
        EXPECT_EQ(fixture::read_file(docs + "/notes/a.txt"), original);
    }
}

// The process dies after the attempt record and one chunk: the journal says
// the outcome is unknown and the original bytes are in the backup.
TEST_F(EditFixture, CrashAfterFirstChunkLeavesAttemptJournalAndOriginalBytes) {
    std::string original(6000, 'o');
    fixture::write_file(docs + "/notes/a.txt", original, 0640);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto pinned = pin();
        if (!pinned) ::_exit(3);
        struct Crash : steps::Host {
            ie::Adapter& a;
            explicit Crash(ie::Adapter& a) : a(a) {}
            Status verified_backup(std::string_view o, std::string_view r) override { return a.verified_backup(o, r); }
            Status revalidate(std::string_view o) override { return a.revalidate(o); }
            Status record(std::string_view l) override { return a.record(l); }
            Status check_cancel_deadline() override { return a.check_cancel_deadline(); }
            Result<std::size_t> write_at(std::uint64_t off, std::string_view b) override {
                if (off > 0) ::_exit(0);
                return a.write_at(off, b);
            }
            Status set_length(std::uint64_t n) override { return a.set_length(n); }
            Status flush() override { return a.flush(); }
            Status verify_same_object_and_bytes(std::string_view b) override { return a.verify_same_object_and_bytes(b); }
        };
        ie::Adapter adapter(std::move(pinned->first), no_cancel, fixture::soon());
        Crash crash(adapter);
        (void)std::move(*steps::Plan::make(original, std::string(6000, 'n'))).execute(crash);
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fixture::read_file(backup() + "/journal.jsonl"), std::string("{\"phase\":\"attempting_unknown_until_verified\",\"replayAuthorized\":false}\n"));
    EXPECT_EQ(fixture::read_file(backup() + "/original.snapshot"), original);
    EXPECT_EQ(fixture::read_file(docs + "/notes/a.txt").substr(0, 4096), std::string(4096, 'n'));
}

}  // namespace
