#include "features/workspace_files/existing_file_reveal_pin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "features/workspace_files/fixture.hpp"

namespace pin_ns = native_existing_file_reveal_pin;
using Pin = native_existing_file_reveal_pin::platform::Pin;
using fixture::TempDir;

namespace {

std::atomic<bool> no_cancel{false};

TEST(IdentityPin, RelativePathParts) {
    EXPECT_EQ(*pin_ns::parts("a/b.txt"), (std::vector<std::string>{"a", "b.txt"}));
    EXPECT_EQ(pin_ns::parts("a/b/c/d/e/f/g/h/i").error(), "Too many path components");
    EXPECT_EQ(pin_ns::parts(std::string(1025, 'a')).error(), "Relative path exceeds limit");
    for (std::string bad : std::vector<std::string>{"a//b", ".a", "a.", "a ", "con.txt", "Con.md", "LPT1", "a:b", "CLOCK$", "com0.txt",
                            "a\tb", "a\xc2\x85" "b", std::string(256, 'x')})
        EXPECT_EQ(pin_ns::parts(bad).error(), "Hidden, reserved or ambiguous path component") << bad;
    EXPECT_TRUE(pin_ns::parts("com10.txt").has_value());
    EXPECT_TRUE(pin_ns::parts(std::string(255, 'x')).has_value());
}

// The pin judges every folder from "/" down, so its fixtures need a base
// whose ancestors are all owned by us or root, not group or world writable
// and on a local file system. The build folder is the first choice; when it
// sits below a shared folder such as /tmp, the home folder or the user's
// runtime folder serves. Where none of them can host the fixtures the tests
// fail rather than skip, so the pin is never left untested silently.
struct PinBase {
    std::string path;
    std::string why_none;
};

const PinBase& pin_base() {
    static const PinBase base = [] {
        std::vector<std::string> candidates{TAVLINOR_BINARY_DIR};
        for (const char* var : {"HOME", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(var); v && *v) candidates.emplace_back(v);
        candidates.push_back("/run/user/" + std::to_string(::geteuid()));
        PinBase found;
        for (auto& c : candidates) {
            if (!std::filesystem::is_directory(c)) continue;
            TempDir probe{c};
            fixture::mkdirs(probe / "proj", 0755);
            fixture::write_file(probe / "proj/f.txt", "x", 0644);
            auto r = Pin::prepare(probe.path(), "proj/f.txt", no_cancel, fixture::soon());
            if (r) return PinBase{c, {}};
            found.why_none += c + ": " + r.error() + "; ";
        }
        return found;
    }();
    return base;
}

struct PinFixture : ::testing::Test {
    TempDir t{pin_base().path.empty() ? std::string("/tmp") : pin_base().path};
    std::string docs = t / "Documents";
    void SetUp() override {
        ASSERT_FALSE(pin_base().path.empty()) << "no folder here can host the pin fixtures: " << pin_base().why_none;
        fixture::mkdirs(docs + "/proj", 0755);
        ::chmod(docs.c_str(), 0755);
        fixture::write_file(docs + "/proj/f.txt", "content", 0644);
    }
    Result<Pin> pin(const std::string& host, const std::string& rel = "proj/f.txt") {
        return Pin::prepare(host, rel, no_cancel, fixture::soon());
    }
};

TEST_F(PinFixture, PinsEveryLevelAndRefusesWhatCannotBeJudged) {
    auto p = pin(docs);
    ASSERT_TRUE(p) << p.error();
    std::size_t host_levels = 0;
    for (char c : docs) host_levels += c == '/';
    EXPECT_EQ(p->levels(), 1 + host_levels + 2);
    EXPECT_EQ(p->path(), docs + "/proj/f.txt");

    fixture::sh("ln -s Documents '" + (t / "Docs") + "'");
    EXPECT_EQ(pin(t / "Docs").error(), "Cannot pin metadata without following links");
    std::string f = docs + "/proj/f.txt";
    struct Case { std::string setup, undo, message; } cases[] = {
        {"ln '" + f + "' '" + docs + "/h'", "rm '" + docs + "/h'", "Require ordinary single-link file and real directories"},
        {"chmod 664 '" + f + "'", "chmod 644 '" + f + "'", "Group/world writable namespace unsupported"},
        {"chown nobody '" + f + "'", "chown \"$(id -u)\" '" + f + "'", "Owner unsupported"},
        {"chown nobody '" + docs + "/proj'", "chown \"$(id -u)\" '" + docs + "/proj'", "Owner unsupported"},
        {"setfacl -m u:nobody:rx '" + docs + "/proj'", "setfacl -b '" + docs + "/proj'",
         "Only empty or deny-only ACL supported"},
        {"setfattr -n user.com.apple.fileprovider -v 1 '" + f + "'", "setfattr -x user.com.apple.fileprovider '" + f + "'",
         ""},
        {"mkfifo '" + docs + "/proj/p.txt'", "rm '" + docs + "/proj/p.txt'", ""},
    };
    for (auto& c : cases) {
        if (fixture::sh(c.setup + " 2>/dev/null") != 0) continue;
        auto r = pin(docs);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.setup;  // other attributes and entries are allowed
        } else {
            ASSERT_FALSE(r) << c.setup;
            EXPECT_EQ(r.error(), c.message) << c.setup;
        }
        fixture::sh(c.undo);
    }
    EXPECT_EQ(pin(docs, "proj/p").error(), "Cannot pin metadata without following links");
}

TEST_F(PinFixture, VerifyProvesBothHeldObjectsAndThePath) {
    auto p = pin(docs);
    ASSERT_TRUE(p);
    fixture::write_file(docs + "/proj/other.txt", "x", 0644);  // neighbours do not disturb the pin
    EXPECT_TRUE(p->verify(no_cancel, fixture::soon()).has_value());
    std::atomic<bool> cancel{true};
    EXPECT_EQ(p->verify(cancel, fixture::soon()).error(), "Existing-file selection cancelled or expired");

    fixture::sh("printf x >> '" + docs + "/proj/f.txt'");
    EXPECT_EQ(p->verify(no_cancel, fixture::soon()).error(), "Retained file metadata changed");

    auto p2 = pin(docs);
    ASSERT_TRUE(p2);
    fixture::sh("cp -p '" + docs + "/proj/f.txt' '" + docs + "/n' && mv '" + docs + "/n' '" + docs + "/proj/f.txt'");
    EXPECT_EQ(p2->verify(no_cancel, fixture::soon()).error(), "Require ordinary single-link file and real directories");

    auto p3 = pin(docs);
    ASSERT_TRUE(p3);
    fixture::sh("mv '" + docs + "/proj' '" + docs + "/old' && mkdir -m 755 '" + docs + "/proj' && cp -p '" + docs +
                "/old/f.txt' '" + docs + "/proj/f.txt'");
    EXPECT_EQ(p3->verify(no_cancel, fixture::soon()).error(), "Selected namespace moved or replaced");
}

}  // namespace
