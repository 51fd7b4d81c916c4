#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "core/vault/state.hpp"
#include "features/shell/storage_fixture.hpp"

namespace {

using namespace shell_test;
using support::state::append_runtime_event;
using support::state::load_runtime_events;
using support::state::save_runtime_events;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RuntimeEvents : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        auto resolved = support::state::storage_paths_in(dir());
        ASSERT_TRUE(resolved) << resolved.error();
        paths = *resolved;
    }
    std::vector<std::string> messages() {
        auto events = load_runtime_events(paths);
        EXPECT_TRUE(events) << events.error();
        std::vector<std::string> out;
        for (const auto& e : events.value_or(std::vector<types::RuntimeEvent>{})) out.push_back(e.message);
        return out;
    }
    std::vector<types::RuntimeEvent> numbered(int from, int to) {
        std::vector<types::RuntimeEvent> events;
        for (int i = from; i <= to; ++i) {
            events.push_back({"id-" + std::to_string(i), "2026-01-01T00:00:00+00:00", "info", "GitHub",
                              std::to_string(i)});
        }
        return events;
    }
    std::vector<std::string> texts(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
        return out;
    }
    types::StoragePaths paths;
};

TEST_F(RuntimeEvents, TheFirstAppendPrintsTheLineAndStoresTheSameEvent) {
    ::testing::internal::CaptureStderr();
    auto appended = append_runtime_event(paths, "warn", "GitHub", "Canceled the pending GitHub authorization.");
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(appended) << appended.error();

    auto events = load_runtime_events(paths);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 1u);
    const auto& event = events->front();
    EXPECT_TRUE(base::is_uuid_text(event.id)) << event.id;
    EXPECT_EQ(event.id[14], '4');
    // The local time in the canonical form: parsing and writing it again
    // gives the same text, and the offset is the machine's.
    auto created = base::parse_rfc3339_with_offset(event.created_at);
    ASSERT_TRUE(created) << event.created_at;
    EXPECT_EQ(base::rfc3339(created->time, created->offset), event.created_at);
    EXPECT_EQ(created->offset, base::local_offset(created->time));
    EXPECT_EQ(line, "[tavlinor][" + event.created_at +
                        "][warn][GitHub] Canceled the pending GitHub authorization.\n");
    EXPECT_EQ(get(paths.runtime_events_file),
              "[\n"
              "  {\n"
              "    \"id\": \"" + event.id + "\",\n"
              "    \"createdAt\": \"" + event.created_at + "\",\n"
              "    \"level\": \"warn\",\n"
              "    \"modelLabel\": \"GitHub\",\n"
              "    \"message\": \"Canceled the pending GitHub authorization.\"\n"
              "  }\n"
              "]");
}

TEST_F(RuntimeEvents, TextsAreStoredExactlyAsGiven) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(append_runtime_event(paths, "", "  Local model runtime ", " pid 42\n"));
    ::testing::internal::GetCapturedStderr();
    auto events = load_runtime_events(paths);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().level, "");
    EXPECT_EQ(events->front().model_label, "  Local model runtime ");
    EXPECT_EQ(events->front().message, " pid 42\n");
}

TEST_F(RuntimeEvents, AppendKeepsTheNewest24) {
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 25; ++i) ASSERT_TRUE(append_runtime_event(paths, "info", "GitHub", std::to_string(i)));
    EXPECT_EQ(messages(), texts(2, 25));

    // A longer list saved by hand loads as it is and is cut at the next append.
    ASSERT_TRUE(save_runtime_events(paths, numbered(1, 30)));
    EXPECT_EQ(messages().size(), 30u);
    ASSERT_TRUE(append_runtime_event(paths, "info", "GitHub", "new"));
    ::testing::internal::GetCapturedStderr();
    auto expected = texts(8, 30);
    expected.push_back("new");
    EXPECT_EQ(messages(), expected);
}

TEST_F(RuntimeEvents, ConcurrentAppendsNeverLoseANotice) {
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < 4; ++i) {
                EXPECT_TRUE(append_runtime_event(paths, "info", "GitHub", std::to_string(t * 4 + i)));
            }
        });
    }
    for (auto& w : writers) w.join();
    ::testing::internal::GetCapturedStderr();
    auto stored = messages();
    std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return std::stoi(a) < std::stoi(b); });
    EXPECT_EQ(stored, texts(0, 23));
}

TEST_F(RuntimeEvents, ADamagedFileFailsTheLoadAndAppendStartsAfreshKeepingACopy) {
    const std::string parse_prefix = "Failed to parse runtime events: ";
    struct Case {
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {R"({"id": "a", "createdAt": "b", "level": "c", "modelLabel": "d", "message": "e"})",
         parse_prefix + "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"id": "a", "createdAt": "b", "level": "c", "modelLabel": "d"}])",
         parse_prefix + "missing field `message` at line 1 column 63"},
        {"[\"\xff\"]", "Failed to read runtime events " + paths.runtime_events_file.string() +
                           ": stream did not contain valid UTF-8"},
    };
    const fs::path copy = paths.root / "runtime-events.json.damaged";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        fs::remove(copy);
        put(paths.runtime_events_file, c.content);
        auto loaded = load_runtime_events(paths);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);

        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(append_runtime_event(paths, "info", "GitHub", "fresh"));
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(messages(), std::vector<std::string>{"fresh"});
        EXPECT_EQ(get(copy), c.content);
    }
}

TEST_F(RuntimeEvents, UnknownKeysAreDroppedByTheNextSave) {
    put(paths.runtime_events_file,
        R"([{"id": "a", "createdAt": "b", "level": "c", "modelLabel": "d", "message": "e", "source": "x"}])");
    auto events = load_runtime_events(paths);
    ASSERT_TRUE(events) << events.error();
    ASSERT_TRUE(save_runtime_events(paths, *events));
    EXPECT_THAT(get(paths.runtime_events_file), ::testing::Not(HasSubstr("source")));

    ASSERT_TRUE(save_runtime_events(paths, {}));
    EXPECT_EQ(get(paths.runtime_events_file), "[]");
}

TEST_F(RuntimeEvents, AFailedWriteIsReportedAfterTheLineWasPrinted) {
    fs::create_directories(paths.runtime_events_file / "occupied");
    ::testing::internal::CaptureStderr();
    auto appended = append_runtime_event(paths, "info", "GitHub", "lost");
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(appended);
    EXPECT_THAT(appended.error(),
                StartsWith("Failed to write runtime events " + paths.runtime_events_file.string() + ": "));
    EXPECT_THAT(line, HasSubstr("[info][GitHub] lost\n"));
    EXPECT_TRUE(fs::is_directory(paths.runtime_events_file / "occupied"));
}

TEST(TruncateText, TrimsThenKeepsTheFirstCharacters) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    const Case cases[] = {
        {"  h\xC3\xA9llo w\xC3\xB6rld  ", 5, "h\xC3\xA9llo"},
        {" abc ", 10, "abc"},
        {"abc", 0, ""},
        {"     ", 3, ""},
        {"\xE2\x80\x83\xC2\xA0x\xE3\x80\x80", 5, "x"},  // em space, no-break space, ideographic space
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(types::truncate_text(c.text, c.n), c.expected) << c.text;
}

}  // namespace
