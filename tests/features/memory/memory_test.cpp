#include <gtest/gtest.h>

#include <sys/stat.h>

#include "features/memory/api/memory.hpp"
#include "features/providers/fake_servers.hpp"

namespace m = native_agent_memory;

TEST(MemoryCues, SecretForgetAndCorrectionTables) {
    struct Case {
        const char* text;
        bool secret, forget, correction;
    } cases[] = {
        {"010-1234-5678 901", true, false, false},
        {"2026-12-16", false, false, false},
        {"1 2 3 4 5 6 7 8 9", true, false, false},
        {"1234/56789", false, false, false},
        {"my PASSWORD is", true, false, false},
        {"tokens", true, false, false},
        {"see the task-list", true, false, false},
        {"잊어 그리고 잊지 마", false, false, false},
        {"잊지 말고 기억에서 지워", false, true, false},
        {"don't forget my birthday", false, false, false},
        {"forget it", false, true, false},
        {"forget the old one but don't forget the new one", false, false, false},
        {"No, I meant Tuesday", false, false, true},
        {"No I meant Tuesday", false, false, false},
        {"play the piano, please", false, false, true},
        {"that is incorrect", false, false, true},
        {"that is correct", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m::looks_secret(c.text), c.secret) << c.text;
        EXPECT_EQ(m::wants_forget(c.text), c.forget) << c.text;
        EXPECT_EQ(m::is_correction(c.text), c.correction) << c.text;
    }
}

TEST(MemoryParse, ReadsMemoryFactForgetAndSummaryLines) {
    auto out = m::parse(
        "- MEMORY: preference | Wants short answers\r\n"
        "memory: [Profile] | Lives in Busan\n"
        "MEMORY: hobby | chess\n"
        "MEMORY: note |   \n"
        "MEMORY: none\n"
        "MEMORY: job = designer\n"
        "MEMORY: I like green tea\n"
        "MEMORY: language: Korean\n"
        "MEMORY: FACT | server | location | Seoul region\n"
        "* FACT: 홍길동 | 소속 | 마케팅팀\n"
        "FORGET: m2\nFORGET: M10\nFORGET: +3\nFORGET: m0\nFORGET: -1\nFORGET: m 4\nFORGET: m2, m3\n");
    std::vector<std::pair<std::string, std::string>> memories;
    for (const auto& line : out.memories) memories.emplace_back(line.kind, line.text);
    EXPECT_EQ(memories, (std::vector<std::pair<std::string, std::string>>{{"preference", "Wants short answers"},
                                                                        {"profile", "Lives in Busan"},
                                                                        {"profile", "job: designer"},
                                                                        {"preference", "I like green tea"},
                                                                        {"profile", "language: Korean"}}));
    EXPECT_EQ(out.facts, (std::vector<native_agent_graph::Triple>{{"server", "location", "Seoul region"},
                                                                  {"홍길동", "소속", "마케팅팀"}}));
    EXPECT_EQ(out.forget, (std::vector<std::uint64_t>{1, 9, 2}));
    EXPECT_FALSE(out.summary);

    EXPECT_EQ(m::parse("SUMMARY: one\ntwo\nNONE\nthree").summary, "one two three");
    EXPECT_EQ(m::parse("SUMMARY: one\nMEMORY: none\ntwo").summary, "one");
    EXPECT_FALSE(m::parse("SUMMARY: NONE").summary);
    EXPECT_EQ(m::parse("SUMMARY: none").summary, "none");
    EXPECT_EQ(*m::parse("SUMMARY: " + std::string(2000, 's')).summary, std::string(1500, 's') + "\u2026");
}

TEST(MemoryApply, MergesForgetsAndBounds) {
    std::vector<m::Item> items{{"1", "profile", "Name is Gildong", 1, std::nullopt},
                               {"2", "note", "Trip to Osaka next month", 2, std::nullopt},
                               {"3", "preference", "Wants short answers", 3, std::nullopt}};
    m::Output out;
    out.memories = {{"preference", "wants   SHORT answers"}, {"note", "card 1234 5678 9"}, {"note", "Likes tea"}};
    out.forget = {0, 7};
    auto change = m::apply(items, out, "run-1", "I moved");
    EXPECT_EQ(change.removed, std::vector<std::string>{"Name is Gildong"});
    EXPECT_EQ(change.added, std::vector<std::string>{"Likes tea"});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_GT(items[1].updated_at, 3u);  // the duplicate only refreshed its time
    EXPECT_EQ(items[2].source_run_id, "run-1");

    // A forget request by words: the best-scoring items go, memory lines are ignored.
    out = {};
    out.memories = {{"note", "ignored"}};
    change = m::apply(items, out, "run-2", "오사카 여행 잊어줘");
    EXPECT_EQ(change.removed, std::vector<std::string>{});
    change = m::apply(items, out, "run-2", "forget the osaka trip");
    EXPECT_EQ(change.removed, std::vector<std::string>{"Trip to Osaka next month"});
    EXPECT_TRUE(change.added.empty());
    // A short "forget everything" clears the store.
    change = m::apply(items, {}, "run-3", "forget everything");
    EXPECT_EQ(change.removed.size(), 2u);
    EXPECT_TRUE(items.empty());

    for (int i = 0; i < 65; ++i) out.memories.push_back({"note", "fact " + std::to_string(i)});
    out.memories.erase(out.memories.begin());
    m::apply(items, out, "run-4", "");
    EXPECT_EQ(items.size(), 60u);

    std::vector<m::Item> one;
    m::Output long_line;
    long_line.memories = {{"note", std::string(300, 'x')}};
    m::apply(one, long_line, "r", "");
    EXPECT_EQ(one[0].text, std::string(240, 'x') + "\u2026");
}

TEST(MemoryStore, LoadsSavesAndRefusesBadAgentIds) {
    auto root = test_support::temp_dir("memory-store");
    EXPECT_TRUE(m::load_in(root, std::nullopt)->empty());
    EXPECT_EQ(m::load_in(root, std::string("bad_id")).error(), "Invalid agent id");
    EXPECT_EQ(m::save(root, std::string(65, 'a'), {}).error(), "Invalid agent id");

    std::vector<m::Item> items{{"id-1", "note", "text", 7, std::nullopt}};
    ASSERT_TRUE(m::save(root, std::string("agent-1"), items));
    auto path = root / "native-agent-memory-agents" / "agent-1.json";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::read_file(path),
              "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"id\": \"id-1\",\n      \"kind\": \"note\",\n"
              "      \"text\": \"text\",\n      \"updatedAt\": 7,\n      \"sourceRunId\": null\n    }\n  ]\n}");
    auto back = m::load_in(root, std::string("agent-1"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).text, "text");

    test_support::write_file(root / "native-agent-memory-v1.json", R"({"version": 1, "items": [], "extra": 1})");
    EXPECT_EQ(m::load_in(root, std::nullopt).error(), "Saved agent memory is unreadable; it was left unchanged.");
    std::filesystem::remove_all(root);
}
