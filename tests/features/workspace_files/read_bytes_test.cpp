#include "features/workspace_files/api/read_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "features/workspace_files/fixture.hpp"

using native_read_bytes::ReadBytesSession;
using Kind = native_read_bytes::ReadBytesError::Kind;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};

ReadBytesSession session(const std::string& dir) {
    auto s = ReadBytesSession::begin("test", dir, fixture::soon());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

TEST(ReadBytes, BeginRefusesBadLabelsAndPastDeadlines) {
    TempDir t;
    EXPECT_EQ(ReadBytesSession::begin("", t.path(), fixture::soon()).error().kind, Kind::InvalidRequest);
    EXPECT_EQ(ReadBytesSession::begin(std::string(129, 'a'), t.path(), fixture::soon()).error().kind,
              Kind::InvalidRequest);
    EXPECT_TRUE(ReadBytesSession::begin(std::string(128, 'a'), t.path(), fixture::soon()).has_value());
    EXPECT_EQ(ReadBytesSession::begin("x", t.path(), std::chrono::steady_clock::now()).error().kind,
              Kind::InvalidRequest);
    auto missing = ReadBytesSession::begin("x", t / "nope", fixture::soon());
    EXPECT_EQ(missing.error().to_string(), "Io(\"No such file or directory (os error 2)\")");
}

TEST(ReadBytes, PathRulesAndLinks) {
    TempDir t;
    fixture::mkdirs(t / "real/a/b");
    fixture::write_file(t / "real/a/b/c.json", "C");
    fixture::write_file(t / "real/a.json", "A");
    fixture::mkdirs(t / "real/.config");
    fixture::write_file(t / "real/.hidden", "H");
    fixture::write_file(t / "real/.config/.env", "E");
    fixture::sh("ln -s real '" + (t / "via") + "'");
    fixture::sh("ln -s b '" + (t / "real/a/lb") + "'");
    fixture::sh("ln -s a.json '" + (t / "real/la.json") + "'");
    auto s = session(t / "via");  // the folder itself may be reached through a link
    int id = 0;
    auto rd = [&](std::string_view p) { return s.read("test", std::to_string(id++), p, no_cancel); };
    EXPECT_EQ(*rd("a//b/./c.json"), "C");
    EXPECT_EQ(*rd("a.json/"), "A");
    EXPECT_EQ(*rd(s.root() + "/a.json"), "A");
    // Hidden names are ordinary files; only a leading "." component and ".." are refused.
    EXPECT_EQ(rd(".hidden").value_or("refused"), "H");
    EXPECT_EQ(rd(".config/./.env").value_or("refused"), "E");
    EXPECT_EQ(rd(s.root() + "/.config/.env").value_or("refused"), "E");
    struct Case { std::string path; Kind kind; } cases[] = {
        {"./a.json", Kind::ScopeDenied}, {"a/../a.json", Kind::ScopeDenied}, {"", Kind::ScopeDenied},
        {"missing.json", Kind::ScopeDenied}, {"a/lb/c.json", Kind::ScopeDenied}, {"la.json", Kind::ScopeDenied},
        {"./.hidden", Kind::ScopeDenied}, {"..", Kind::ScopeDenied}, {t / "via/a.json", Kind::ScopeDenied}, {s.root(), Kind::ScopeDenied},
        {s.root() + "x/a.json", Kind::ScopeDenied}, {"a", Kind::NotRegular},
    };
    for (auto& c : cases) EXPECT_EQ(rd(c.path).error().kind, c.kind) << c.path;
    EXPECT_EQ(s.read("other", "fresh", "a.json", no_cancel).error().kind, Kind::WrongRequest);
}

TEST(ReadBytes, RequestIdsAreSpentOnceEvenOnFailure) {
    TempDir t;
    fixture::write_file(t / "f", "x");
    auto s = session(t.path());
    EXPECT_EQ(s.read("test", "one", "missing", no_cancel).error().kind, Kind::ScopeDenied);
    EXPECT_EQ(s.read("test", "one", "f", no_cancel).error().kind, Kind::DuplicateCall);
    EXPECT_EQ(s.read("test", "", "f", no_cancel).error().kind, Kind::InvalidRequest);
    for (int i = 1; i < 1024; ++i) (void)s.read("test", "id" + std::to_string(i), "f", no_cancel);
    EXPECT_EQ(s.read("test", "late", "f", no_cancel).error().kind, Kind::InvalidRequest);
}

TEST(ReadBytes, SizeBoundsFifoAndCancel) {
    TempDir t;
    fixture::write_file(t / "max", std::string(716'800, 'x'));
    fixture::write_file(t / "over", std::string(716'801, 'x'));
    fixture::write_file(t / "empty", "");
    ::mkfifo((t / "fifo").c_str(), 0600);
    auto s = session(t.path());
    EXPECT_EQ(s.read("test", "1", "max", no_cancel)->size(), 716'800u);
    EXPECT_EQ(s.read("test", "2", "over", no_cancel).error().kind, Kind::TooLarge);
    EXPECT_EQ(*s.read("test", "3", "empty", no_cancel), "");
    EXPECT_EQ(s.read("test", "4", "fifo", no_cancel).error().kind, Kind::NotRegular);
    std::atomic<bool> cancel{true};
    EXPECT_EQ(s.read("test", "5", "max", cancel).error().kind, Kind::Cancelled);
    base::ScopedManualClock manual;
    auto late = ReadBytesSession::begin("test", t.path(), fixture::in(std::chrono::seconds(3)));
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->read("test", "1", "empty", no_cancel).has_value());
    manual->advance(std::chrono::seconds(3));  // the deadline instant itself counts as expired
    EXPECT_EQ(late->read("test", "2", "empty", no_cancel).error().kind, Kind::Expired);
}

}  // namespace
