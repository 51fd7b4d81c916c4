#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "core/vault/json_store.hpp"
#include "features/shell/storage_fixture.hpp"

namespace store_test {

struct Team {
    std::vector<std::string> names;
    bool operator==(const Team&) const = default;
};
TAVLINOR_RECORD(Team, json::field("names", &Self::names, json::kDefault));

}  // namespace store_test

namespace {

using namespace shell_test;
using store_test::Team;
using ::testing::EndsWith;
using ::testing::StartsWith;

using JsonStore = TempFolder;

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST_F(JsonStore, AMissingStoreReadsAsTheDefaultAndCreatesNothing) {
    auto team = json_store::read<Team>(dir() / "team.json");
    ASSERT_TRUE(team) << team.error();
    EXPECT_EQ(*team, Team{});
    EXPECT_EQ(entries(dir()), 0u);
}

TEST_F(JsonStore, WriteReplacesTheStoreAndLeavesNoTemporaryFile) {
    const fs::path store = dir() / "team.json";
    put(dir() / "team.json.tmp", "left over from a crash");
    ASSERT_TRUE(json_store::write(store, R"({"names":["a"]})"));
    ASSERT_TRUE(json_store::write(store, R"({"names":["a","b"]})"));

    EXPECT_EQ(get(store), R"({"names":["a","b"]})");
    EXPECT_FALSE(fs::exists(dir() / "team.json.tmp"));
    auto team = json_store::read<Team>(store);
    ASSERT_TRUE(team) << team.error();
    EXPECT_EQ(team->names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(JsonStore, AFailedWriteReturnsTheSystemTextAndKeepsThePreviousStore) {
    const fs::path store = dir() / "team.json";
    ASSERT_TRUE(json_store::write(store, R"({"names":["kept"]})"));
    fs::create_directory(dir() / "team.json.tmp");  // the temporary file cannot be opened

    auto written = json_store::write(store, R"({"names":[]})");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    EXPECT_EQ(get(store), R"({"names":["kept"]})");
}

TEST_F(JsonStore, ADamagedStoreIsNeverChangedAndItsFirstVersionIsKeptAside) {
    const fs::path store = dir() / "team.json";
    const std::string copy = (dir() / "team.json.damaged").string();

    put(store, "");  // an empty file does not parse either
    auto first = json_store::read<Team>(store);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "team.json is damaged, so Tavlinor will not change it. A copy is kept at " +
                                 copy + ". (EOF while parsing a value at line 1 column 0)");
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(fs::file_size(copy), 0u);

    put(store, R"({"names": 7})");
    auto second = json_store::read<Team>(store);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(), StartsWith("team.json is damaged, so Tavlinor will not change it. "
                                           "A copy is kept at " + copy + ". ("));
    EXPECT_THAT(second.error(), ::testing::HasSubstr("invalid type: integer `7`, expected a sequence"));
    EXPECT_EQ(get(copy), "");                    // the first damaged version stays
    EXPECT_EQ(get(store), R"({"names": 7})");    // the store itself is untouched
    EXPECT_EQ(entries(dir()), 2u);
}

TEST_F(JsonStore, TheDamagedCopyIsNeverWrittenThroughALink) {
    const fs::path store = dir() / "team.json";
    put(store, "{");
    fs::create_symlink(dir() / "elsewhere", dir() / "team.json.damaged");

    ASSERT_FALSE(json_store::read<Team>(store));
    EXPECT_FALSE(fs::exists(dir() / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(dir() / "team.json.damaged"));
}

TEST_F(JsonStore, UnreadableStoresAreReportedWithTheirName) {
    fs::create_directory(dir() / "team.json");
    auto folder = json_store::read<Team>(dir() / "team.json");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Cannot read team.json: Is a directory (os error 21)");

    // A path without a final name has an empty name in the message.
    fs::create_directory(dir() / "sub");
    auto nameless = json_store::read<Team>(dir() / "sub" / "..");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error(), "Cannot read : Is a directory (os error 21)");
}

TEST(JsonStoreNames, SiblingsSitBesideTheFileUnderItsFullName) {
    struct Case {
        fs::path path;
        std::string name;
        fs::path tmp;
    };
    const Case cases[] = {
        {"/v/native-agents-v1.json", "native-agents-v1.json", "/v/native-agents-v1.json.tmp"},
        {"/v/store/", "store", "/v/store.tmp"},
        {"/v/store/.", "store", "/v/store.tmp"},
        {"store", "store", "store.tmp"},
        {"/", "", "/.tmp"},
        {"/v/..", "", "/v/../.tmp"},
        {"/v/bad\xff.json", "bad\xEF\xBF\xBD.json", "/v/bad\xEF\xBF\xBD.json.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_store::file_name(c.path), c.name) << c.path;
        EXPECT_EQ(json_store::sibling(c.path, ".tmp"), c.tmp) << c.path;
    }
}

}  // namespace
