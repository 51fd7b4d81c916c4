#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/uuid.hpp"
#include "core/state/managed_state.hpp"
#include "core/vault/state.hpp"
#include "features/launch/api/graph.hpp"
#include "features/launch/api/memory_update.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"
#include "features/memory/api/memory.hpp"
#include "features/worker/model_call.hpp"
#include "features/providers/fake_servers.hpp"
#include "platform/shell/headless.hpp"

using nlohmann::json;
using native_agent_core::NativeRun;
using native_agent_core::RunKind;

namespace {

const native_mac_gguf::AssetSpec kAssets[] = {
    {"gemma4-e4b", "qwen3.5-4b-q4_k_m.gguf", 26, "31fd8792712443bc25ed5bd9befa8cb1efefd92db4007ff2a8b31cdb82567b3e",
     "native-mac-gguf-experiment-v1", "runtime/llama-b9496/llama-server"},
};

// The memory update after a reply, its one model call answered by the
// stand-in local server.
class MemoryUpdate : public ::testing::Test {
protected:
    std::filesystem::path data = test_support::temp_dir("memory-update");
    types::StoragePaths paths = *support::state::storage_paths_in(data);
    std::shared_ptr<platform::shell::HeadlessBackend> backend;
    platform::shell::App app;
    std::shared_ptr<NativeRun> run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::main);
    std::vector<json> emitted;

    void SetUp() override {
        auto install = paths.root / "native-mac-gguf-experiment-v1";
        std::filesystem::create_directories(install);
        test_support::write_file(install / "qwen3.5-4b-q4_k_m.gguf", "GGUF fake model for tests\n");
        native_mac_gguf::use_asset_table(kAssets);
        ::setenv("TAVLINOR_LOCAL_RUNTIME_PATH",
                 (std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_inference_server/fake_inference_server.py").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_ARGS", (data / "args.json").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_LOG", (data / "log.jsonl").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_SCRIPT", (data / "script.json").c_str(), 1);
        platform::shell::HeadlessBackend::Options o;
        o.app_data_dir = data / "app";
        backend = std::make_shared<platform::shell::HeadlessBackend>(o);
        platform::shell::Builder b;
        b.manage_new<types::LocalRuntimeState>();
        auto built = b.build(backend, {platform::shell::WindowConfig{.label = "main"}});
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }
    void TearDown() override {
        native_mac_gguf::evict_parked();
        std::filesystem::remove_all(data);
    }
    void reply(const std::string& text) {
        test_support::write_file(data / "script.json",
                                 json{{"default", {{"directive", {{"type", "final"}, {"text", text}}}}}}.dump());
    }
    native_agent::RememberArgs args(std::string message, std::string answer = "Nice to meet you.") {
        return {app,
                paths,
                run,
                std::make_shared<native_agent::SharedProviderSession>(),
                std::string("gemma4-e4b"),
                std::nullopt,
                std::move(message),
                std::move(answer),
                [this](json event) { emitted.push_back(std::move(event)); }};
    }
    // The messages of every chat request the stand-in received.
    std::vector<json> requests() {
        std::vector<json> out;
        if (!std::filesystem::exists(data / "log.jsonl")) return out;
        std::istringstream lines(test_support::read_file(data / "log.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto request = json::parse(line);
            if (request["path"] == "/v1/chat/completions")
                out.push_back(json::parse(request["body"].get<std::string>())["messages"]);
        }
        return out;
    }
};

}  // namespace

TEST_F(MemoryUpdate, MemoryAndFactLinesAreSavedAndReportedOnce) {
    reply("MEMORY: profile | Name is Gildong Hong\nFACT: 홍길동 | 소속 | 마케팅팀\nFACT: 4111 1111 1111 | card | x");
    std::string message;
    while (message.size() < 1300) message += "My name is Gildong Hong and I work in Seoul. ";
    native_agent::remember_after_reply(args(message));

    ASSERT_EQ(emitted.size(), 1u) << json(emitted).dump();
    EXPECT_EQ(emitted[0]["type"], "memory_update");
    EXPECT_EQ(emitted[0]["added"], (json{"Name is Gildong Hong", "홍길동 · 소속: 마케팅팀"}));
    EXPECT_EQ(emitted[0]["removed"], json::array());
    EXPECT_EQ(emitted[0]["runId"], run->id);

    auto items = native_agent_memory::load_in(paths.root, std::nullopt);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->at(0).kind, "profile");
    EXPECT_EQ(items->at(0).source_run_id, run->id);
    EXPECT_EQ(native_agent_graph::load(paths.root).size(), 1u);

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u);
    EXPECT_EQ(sent[0][0]["role"], "system");
    std::string system = sent[0][0]["content"];
    EXPECT_EQ(system.rfind("You maintain Tavlinor's saved memory about the user.", 0), 0u);
    EXPECT_TRUE(system.ends_with("\nFACT: 서버 | 위치 | AWS 서울 리전\nFORGET: m2"));
    EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 14);
    std::string user = sent[0][1]["content"];
    std::string cut = message.substr(0, 1200);
    EXPECT_EQ(user, "Saved memories: none\n\n[Latest exchange]\nUser: " + cut +
                        "\u2026\nAssistant: Nice to meet you.\n\nWrite MEMORY/FORGET lines, or NONE. Write every line, "
                        "lessons included, in English, copying names and places exactly as the user wrote them.");
}

TEST_F(MemoryUpdate, SavedItemsAreNumberedAndAForgetRequestRemovesFactsNotAddsThem) {
    ASSERT_TRUE(native_agent_memory::save(paths.root, std::nullopt,
                                          {{"1", "note", "Works with 홍길동", 1, std::nullopt},
                                           {"2", "profile", "Lives in Busan", 2, std::nullopt}}));
    ASSERT_TRUE(native_agent_graph::add(paths.root, {{"홍길동", "소속", "마케팅팀"}, {"Server", "", "Seoul"}}));
    reply("FORGET: m1\nFACT: 홍길동 | 취미 | 등산");
    native_agent::remember_after_reply(args("홍길동를 잊어줘", "알겠습니다."));

    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0]["added"], json::array());
    EXPECT_EQ(emitted[0]["removed"], (json{"Works with 홍길동", "홍길동 · 소속: 마케팅팀"}));
    auto facts = native_agent_graph::load(paths.root);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].subject, "Server");
    std::string user = requests().at(0)[1]["content"];
    EXPECT_EQ(user.rfind("Saved memories:\nm1 [note] Works with 홍길동\nm2 [profile] Lives in Busan\n\n[Latest "
                         "exchange]\nUser: 홍길동를 잊어줘\n",
                         0),
              0u);
    // Too few letters to name a language.
    EXPECT_TRUE(user.ends_with(" in the user's language, copying names and places exactly as the user wrote them."));
}

TEST_F(MemoryUpdate, ATeamAgentsRunChangesOnlyItsOwnStore) {
    reply("MEMORY: note | Prefers tea\nFACT: Acme | ceo | Kim");
    auto a = args("Remember I prefer tea over coffee");
    a.team_agent = "agent-7";
    native_agent::remember_after_reply(a);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0]["added"], json{"Prefers tea"});
    EXPECT_EQ(native_agent_memory::load_in(paths.root, std::string("agent-7"))->size(), 1u);
    EXPECT_TRUE(native_agent_memory::load_in(paths.root, std::nullopt)->empty());
    EXPECT_FALSE(std::filesystem::exists(paths.root / "native-agent-graph-v1.json"));
}

TEST_F(MemoryUpdate, NothingToSaveSendsNoEventAndNoModelNoRequest) {
    reply("NONE");
    native_agent::remember_after_reply(args("Thanks, that was helpful"));
    EXPECT_TRUE(emitted.empty());
    EXPECT_FALSE(std::filesystem::exists(paths.root / "native-agent-memory-v1.json"));
    // An empty add still writes the graph, with no facts.
    EXPECT_TRUE(native_agent_graph::load(paths.root).empty());

    auto none = args("My name is Kim");
    none.model_label.reset();
    auto before = requests().size();
    native_agent::remember_after_reply(none);
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(requests().size(), before);
}

TEST_F(MemoryUpdate, FailuresEndInOneWarningAndKeepWhatWasSaved) {
    const json warning{{"type", "history_warning"},
                       {"text", "Could not save memories this time. The answer is not affected."}};
    auto only = [&](const json& event) {
        json e = event;
        e.erase("runId");
        e.erase("runKind");
        e.erase("sequence");
        return e;
    };
    // A store that cannot be read: no model call.
    test_support::write_file(paths.root / "native-agent-memory-v1.json", "{broken");
    reply("MEMORY: note | x");
    native_agent::remember_after_reply(args("I am Kim"));
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(only(emitted[0]), warning);
    EXPECT_TRUE(requests().empty());
    std::filesystem::remove(paths.root / "native-agent-memory-v1.json");

    // A graph that cannot be written: the memory stays saved, the window hears only the warning.
    emitted.clear();
    std::filesystem::create_directories(paths.root / "native-agent-graph-v1.json");
    reply("MEMORY: profile | Name is Kim\nFACT: Kim | job | pilot");
    native_agent::remember_after_reply(args("I am Kim, a pilot"));
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(only(emitted[0]), warning);
    EXPECT_EQ(native_agent_memory::load_in(paths.root, std::nullopt)->size(), 1u);

    // A run cancelled while the session is busy: the wait ends, nothing is sent.
    emitted.clear();
    auto a = args("I am Kim");
    auto permit = a.session->acquire(base::clock().mono() + std::chrono::seconds(10), std::atomic<bool>{false});
    ASSERT_TRUE(permit);
    auto sent = requests().size();
    std::thread canceller([&] { run->request_cancel(); });
    native_agent::remember_after_reply(a);
    canceller.join();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(only(emitted[0]), warning);
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(MemoryUpdate, LocalModelCallUsesASessionOfItsOwnAndSeesNoImages) {
    reply("Tidied step names");
    // The run's own session is busy with other work; the local call does not wait for it.
    auto busy = std::make_shared<native_agent::SharedProviderSession>();
    auto permit = busy->acquire(base::clock().mono() + std::chrono::seconds(10), run->cancel_requested);
    ASSERT_TRUE(permit);
    auto answer = native_agent::local_model_call(app, paths, {json{{"role", "user"}, {"content", "tidy these"}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "Tidied step names");
    EXPECT_EQ(answer->model, "gemma4-e4b");
    EXPECT_EQ(requests().back(), (json{{{"role", "user"}, {"content", "tidy these"}}}));
    EXPECT_FALSE(native_agent::local_model_sees(paths));
}

TEST(MaintenanceReply, TextIsTheTextMemberOrTheFirstStringMemberInKeyOrder) {
    struct Case {
        json reply;
        std::optional<std::string> text;
    } cases[] = {
        {json{{"type", "final"}, {"text", "a"}}, "a"},
        {json{{"zeta", "z"}, {"beta", 2}, {"alpha", json::object()}, {"gamma", "g"}}, "g"},
        {json{{"text", 3}, {"note", "n"}}, "n"},
        {json{{"a", 1}, {"b", json::array()}}, std::nullopt},
        {json("bare string"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(native_agent::reply_text(c.reply), c.text) << c.reply;
}
