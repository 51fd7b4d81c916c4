#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/vault/state.hpp"
#include "features/shell/storage_fixture.hpp"

namespace {

using namespace shell_test;
using support::state::OpenAiApiKeyState;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ApiKeyState : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        auto resolved = support::state::storage_paths_in(dir());
        ASSERT_TRUE(resolved) << resolved.error();
        paths = *resolved;
        file = paths.root / "openai-api-key.json";
    }
    types::StoragePaths paths;
    fs::path file;
};

TEST_F(ApiKeyState, LoadNormalisesWhatIsStoredAndResolveGivesOnlyAReadyKey) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        OpenAiApiKeyState expected;
        std::optional<std::string> resolved;
    };
    const OpenAiApiKeyState required{"", "required", "OpenAI API key is required.", std::nullopt};
    const Case cases[] = {
        {"no file", std::nullopt, required, std::nullopt},
        {"empty object", "{}", required, std::nullopt},
        {"key with whitespace",
         R"({"apiKey": "  sk-1\t", "status": "ready", "detail": "", "checkedAt": "2026-01-02T03:04:05+00:00"})",
         {"sk-1", "ready", "OpenAI API key is ready.", "2026-01-02T03:04:05+00:00"}, "sk-1"},
        {"blank key is required whatever the status", R"({"apiKey": "   ", "status": "ready", "detail": " "})",
         required, std::nullopt},
        {"status trimmed", R"({"apiKey": "k", "status": " ready ", "detail": "d"})",
         {"k", "ready", "d", std::nullopt}, "k"},
        {"status is case sensitive", R"({"apiKey": "k", "status": "READY", "detail": ""})",
         {"k", "error", "OpenAI API key needs attention.", std::nullopt}, std::nullopt},
        {"stored error", R"({"apiKey": "k", "status": "error", "detail": "Rejected (401)."})",
         {"k", "error", "Rejected (401).", std::nullopt}, std::nullopt},
        {"empty status", R"({"apiKey": "k"})",
         {"k", "error", "OpenAI API key needs attention.", std::nullopt}, std::nullopt},
        {"non-blank detail kept as is", R"({"apiKey": "", "status": "ready", "detail": " custom "})",
         {"", "required", " custom ", std::nullopt}, std::nullopt},
        {"null checkedAt and unknown keys", R"({"apiKey": "k", "status": "ready", "detail": "x", "checkedAt": null, "extra": [1]})",
         {"k", "ready", "x", std::nullopt}, "k"},
        {"array form", R"(["k", "ready", "x", "2026-01-02T03:04:05+00:00"])",
         {"k", "ready", "x", "2026-01-02T03:04:05+00:00"}, "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.content) put(file, *c.content);

        auto state = support::state::load_openai_api_key_state(paths.root);
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(*state, c.expected);
        auto key = support::state::resolve_api_key(paths);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(*key, c.resolved);
        if (c.content) {
            EXPECT_EQ(get(file), *c.content);  // a load never writes
        }
    }
}

TEST_F(ApiKeyState, AFileThatCannotBeReadOrParsedStopsLoadAndResolveAndIsLeftAlone) {
    const std::string read_prefix = "Failed to read OpenAI API key state " + file.string() + ": ";
    const std::string parse_prefix = "Failed to parse OpenAI API key state: ";
    struct Case {
        const char* content;
        std::string error;
    };
    const Case cases[] = {
        {"{", parse_prefix + "EOF while parsing an object at line 1 column 1"},
        {R"({"apiKey": "a", "apiKey": "b"})", parse_prefix + "duplicate field `apiKey` at line 1 column 24"},
        {R"({"apiKey": 5})", parse_prefix + "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"apiKey": "a"} x)", parse_prefix + "trailing characters at line 1 column 17"},
        {"{\"apiKey\": \"\xff\"}", read_prefix + "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        put(file, c.content);
        auto state = support::state::load_openai_api_key_state(paths.root);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), c.error);
        auto key = support::state::resolve_api_key(paths);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);
        EXPECT_EQ(get(file), c.content);
    }

    fs::remove(file);
    fs::create_directory(file);
    auto folder = support::state::load_openai_api_key_state(paths.root);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), read_prefix + "Is a directory (os error 21)");
}

TEST_F(ApiKeyState, SaveWritesTheTrimmedRecordPrivatelyWithTheUtcTime) {
    base::ScopedManualClock clock(base::WallTime(std::chrono::seconds(1'800'000'000) +
                                                 std::chrono::milliseconds(250)));
    put(file, "old");
    fs::permissions(file, fs::perms(0644));
    const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask

    auto saved = support::state::save_openai_api_key_state(paths, "  sk-\"new\"\n", " ready ",
                                                           "   ");
    ::umask(old_umask);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(get(file),
              "{\n"
              "  \"apiKey\": \"sk-\\\"new\\\"\",\n"
              "  \"status\": \"ready\",\n"
              "  \"detail\": \"\",\n"
              "  \"checkedAt\": \"2027-01-15T08:00:00.250+00:00\"\n"
              "}");
    EXPECT_EQ(mode_of(file), 0600u);

    auto state = support::state::load_openai_api_key_state(paths.root);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->detail, "OpenAI API key is ready.");
    EXPECT_EQ(support::state::resolve_api_key(paths).value(), "sk-\"new\"");
}

TEST_F(ApiKeyState, SaveStoresTheStatusAsGivenAndTheNextLoadJudgesIt) {
    ASSERT_TRUE(support::state::save_openai_api_key_state(paths, "k", "Checking", "Busy."));
    EXPECT_THAT(get(file), HasSubstr("\"status\": \"Checking\""));
    auto state = support::state::load_openai_api_key_state(paths.root);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "error");
    EXPECT_EQ(state->detail, "Busy.");
}

TEST_F(ApiKeyState, AFailedSaveNamesTheFileNeverTheKeyAndLeavesNoTemporaryFile) {
    fs::create_directories(file / "occupied");  // nothing can be renamed over this
    auto saved = support::state::save_openai_api_key_state(paths, "sk-secret", "ready", "ok");
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), StartsWith("Failed to write OpenAI API key state " + file.string() + ": "));
    EXPECT_THAT(saved.error(), ::testing::Not(HasSubstr("sk-secret")));
    EXPECT_TRUE(fs::is_directory(file / "occupied"));
    for (const auto& entry : fs::directory_iterator(paths.root)) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("tmp")));
    }

    auto invalid = support::state::save_openai_api_key_state(paths, "sk-\xff", "ready", "ok");
    ASSERT_FALSE(invalid);
    EXPECT_THAT(invalid.error(), StartsWith("Failed to serialize OpenAI API key state: "));
}

}  // namespace
