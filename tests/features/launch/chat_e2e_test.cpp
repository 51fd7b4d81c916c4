// A user's first chat on this build, end to end through tavlinor-headless:
// the local Standard model served by the stand-in server program, pinned
// through TAVLINOR_MODEL_PINS to a small model file in the vault.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdlib>

#include "support/harness.hpp"
#include "features/providers/fake_servers.hpp"

using nlohmann::json;

namespace {

constexpr const char* kModelText = "GGUF stand-in model for the chat test\n";

std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

class Chat : public ::testing::Test {
protected:
    std::filesystem::path home = test_support::temp_dir("chat-e2e");
    std::filesystem::path vault = home / "ai.tavlinor.desktop" / "vault";
    std::unique_ptr<ipc::testing::HeadlessProcess> app;
    int next_id = 1;

    void SetUp() override {
        std::filesystem::create_directories(vault / "native-mac-gguf-experiment-v1");
        test_support::write_file(vault / "native-mac-gguf-experiment-v1" / "qwen3.5-4b-q4_k_m.gguf", kModelText);
        const std::string text(kModelText);
        test_support::write_file(home / "pins.json",
                                 json{{"qwen3.5-4b-q4_k_m.gguf", {{"size", text.size()}, {"sha256", sha256_hex(text)}}}}
                                     .dump());
        ::setenv("TAVLINOR_MODEL_PINS", (home / "pins.json").c_str(), 1);
        ::setenv("TAVLINOR_LOCAL_RUNTIME_PATH",
                 (std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_inference_server/fake_inference_server.py").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_ARGS", (home / "args.json").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_LOG", (home / "log.jsonl").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_SCRIPT", (home / "script.json").c_str(), 1);
        script(json{{"default", {{"directive", {{"type", "final"}, {"text", "Hello from the stand-in"}}}, {"chunk_size", 6}}}});
        app = std::make_unique<ipc::testing::HeadlessProcess>(std::filesystem::path(TAVLINOR_BINARY_DIR) /
                                                                  "tavlinor-headless",
                                                              home);
        auto ready = app->read_line(std::chrono::seconds(20));
        ASSERT_TRUE(ready && (*ready)["ready"] == true);
    }
    void TearDown() override {
        app.reset();
        for (const char* name : {"TAVLINOR_MODEL_PINS", "TAVLINOR_LOCAL_RUNTIME_PATH", "TAVLINOR_FAKE_ARGS",
                                 "TAVLINOR_FAKE_LOG", "TAVLINOR_FAKE_SCRIPT"})
            ::unsetenv(name);
        std::filesystem::remove_all(home);
    }

    void script(const json& s) { test_support::write_file(home / "script.json", s.dump()); }

    json invoke(const std::string& cmd, json payload) {
        const int id = next_id++;
        app->send(json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"cmd", cmd}, {"payload", std::move(payload)}});
        auto reply = app->read_reply(id, std::chrono::seconds(30));
        EXPECT_TRUE(reply.has_value()) << cmd;
        return reply ? *reply : json();
    }

    // The run's events, from those already read and further lines, until one
    // matching `stop` (inclusive).
    std::vector<json> events_until(const std::string& run_id, const std::function<bool(const json&)>& stop,
                                   std::size_t& cursor) {
        std::vector<json> out;
        auto take = [&](const json& line) {
            if (line.value("event", "") != "tavlinor://native-agent") return false;
            const json& p = line["payload"];
            if (p.value("runId", "") != run_id) return false;
            out.push_back(p);
            return stop(p);
        };
        while (cursor < app->events().size())
            if (take(app->events()[cursor++])) return out;
        for (;;) {
            auto line = app->read_line(std::chrono::seconds(30));
            if (!line) {
                ADD_FAILURE() << "no further event for " << run_id;
                return out;
            }
            if (take(*line)) return out;
        }
    }
};

bool is_type(const json& p, const char* type) { return p.value("type", "") == type; }

}  // namespace

TEST_F(Chat, HelloIsAnsweredStreamedAndEndsWithDone) {
    json started = invoke("native_agent_start", {{"request", {{"message", "hello"}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string run_id = started["value"]["runId"];
    EXPECT_EQ(std::filesystem::path(started["value"]["workspace"].get<std::string>()).filename(),
              "native-agent-workspace");

    // A second start while the first runs is refused.
    json second = invoke("native_agent_start", {{"request", {{"message", "again"}}}});
    EXPECT_EQ(second["ok"], false);
    EXPECT_EQ(second["error"], "A native run is already active; cancel it before starting another");

    std::size_t cursor = 0;
    auto events = events_until(run_id, [](const json& p) { return is_type(p, "done"); }, cursor);
    ASSERT_FALSE(events.empty());
    std::uint64_t expected = 1;
    std::string streamed;
    std::string final_text;
    for (const auto& e : events) {
        EXPECT_EQ(e["sequence"], expected++) << e.dump();
        if (is_type(e, "delta")) streamed += e.value("text", "");
        if (is_type(e, "assistant") || is_type(e, "final")) final_text = e.value("text", "");
    }
    EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
    EXPECT_EQ(final_text, "Hello from the stand-in");
    EXPECT_EQ(streamed, R"({"text":"Hello from the stand-in","type":"final"})");
    EXPECT_TRUE(is_type(events.front(), "status"));
}

TEST_F(Chat, ACancelEndsAStreamedReply) {
    script(json{{"default",
                 {{"directive", {{"type", "final"}, {"text", std::string(400, 'a')}}}, {"chunk_size", 4},
                  {"chunk_delay_ms", 100}}}});
    json started = invoke("native_agent_start", {{"request", {{"message", "write a lot"}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string run_id = started["value"]["runId"];
    std::size_t cursor = 0;
    events_until(run_id, [](const json& p) { return is_type(p, "delta"); }, cursor);
    json cancelled = invoke("native_agent_cancel", {{"request", {{"runId", run_id}}}});
    EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
    auto rest = events_until(run_id, [](const json& p) { return is_type(p, "done"); }, cursor);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back()["status"], "cancelled") << rest.back().dump();
    for (const auto& e : rest) EXPECT_FALSE(is_type(e, "assistant")) << e.dump();
}

namespace {

// The model first activates the write schema, then asks to write note.txt in
// the run workspace, then answers; each request takes the next reply.
json write_walk_script() {
    auto reply = [](json directive) { return json{{"directive", std::move(directive)}, {"chunk_size", 64}}; };
    return json{{"rules",
                 {{{"when", {{"path", "/v1/chat/completions"}}},
                   {"replies",
                    {reply({{"type", "tool"}, {"tool", "tool_schema"}, {"args", {{"tools", {"write"}}}}}),
                     reply({{"type", "tool"},
                            {"tool", "write"},
                            {"args", {{"path", "note.txt"}, {"content", "written by the agent"}}}}),
                     reply({{"type", "final"}, {"text", "Done with note.txt."}})}}}}}};
}

}  // namespace

TEST_F(Chat, AWriteWaitsForApprovalAndRunsOnceAfterAllowOnce) {
    script(write_walk_script());
    json started = invoke("native_agent_start", {{"request", {{"message", "write a note"}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string run_id = started["value"]["runId"];
    const std::filesystem::path note = std::filesystem::path(started["value"]["workspace"].get<std::string>()) / "note.txt";
    std::size_t cursor = 0;
    auto waiting = events_until(run_id, [](const json& p) { return is_type(p, "approval") || is_type(p, "done"); }, cursor);
    ASSERT_TRUE(is_type(waiting.back(), "approval")) << waiting.back().dump();
    EXPECT_FALSE(std::filesystem::exists(note));  // nothing happens before the decision
    const std::string action_id = waiting.back()["action"]["actionId"];

    json approved = invoke("native_agent_approve",
                           {{"request", {{"runId", run_id}, {"actionId", action_id}, {"decision", "allow_once"}}}});
    EXPECT_EQ(approved["ok"], true) << approved.dump();
    auto rest = events_until(run_id, [](const json& p) { return is_type(p, "done"); }, cursor);
    EXPECT_EQ(rest.back()["status"], "completed") << rest.back().dump();
    EXPECT_EQ(test_support::read_file(note), "written by the agent");

    // The approval was used once: a second allow for the same action is refused.
    json again = invoke("native_agent_approve",
                        {{"request", {{"runId", run_id}, {"actionId", action_id}, {"decision", "allow_once"}}}});
    EXPECT_EQ(again["ok"], false) << again.dump();
    std::uint64_t expected = 1;
    for (const auto& e : waiting) EXPECT_EQ(e["sequence"], expected++);
    for (const auto& e : rest) EXPECT_EQ(e["sequence"], expected++);
}

TEST_F(Chat, ADeniedWriteLeavesNoFile) {
    script(write_walk_script());
    json started = invoke("native_agent_start", {{"request", {{"message", "write a note"}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string run_id = started["value"]["runId"];
    const std::filesystem::path note = std::filesystem::path(started["value"]["workspace"].get<std::string>()) / "note.txt";
    std::size_t cursor = 0;
    auto waiting = events_until(run_id, [](const json& p) { return is_type(p, "approval") || is_type(p, "done"); }, cursor);
    ASSERT_TRUE(is_type(waiting.back(), "approval")) << waiting.back().dump();
    json denied = invoke("native_agent_approve", {{"request",
                                                   {{"runId", run_id},
                                                    {"actionId", waiting.back()["action"]["actionId"]},
                                                    {"decision", "deny"}}}});
    EXPECT_EQ(denied["ok"], true) << denied.dump();
    auto rest = events_until(run_id, [](const json& p) { return is_type(p, "done"); }, cursor);
    EXPECT_EQ(rest.back()["type"], "done");
    EXPECT_FALSE(std::filesystem::exists(note));
}

namespace {

// The model activates the clipboard schema, asks to put one text on the
// clipboard, then answers.
json clipboard_walk_script() {
    auto reply = [](json directive) { return json{{"directive", std::move(directive)}, {"chunk_size", 64}}; };
    return json{{"rules",
                 {{{"when", {{"path", "/v1/chat/completions"}}},
                   {"replies",
                    {reply({{"type", "tool"}, {"tool", "tool_schema"}, {"args", {{"tools", {"clipboard_write"}}}}}),
                     reply({{"type", "tool"}, {"tool", "clipboard_write"}, {"args", {{"text", "copied by the agent"}}}}),
                     reply({{"type", "final"}, {"text", "It is on the clipboard."}})}}}}}};
}

}  // namespace

TEST_F(Chat, AnApprovedClipboardWriteLandsOnTheClipboardOnce) {
    script(clipboard_walk_script());
    json started = invoke("native_agent_start",
                          {{"request", {{"message", "put a text on the clipboard"}, {"clipboardWriteConsent", true}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string run_id = started["value"]["runId"];
    std::size_t cursor = 0;
    auto waiting = events_until(run_id, [](const json& p) { return is_type(p, "approval") || is_type(p, "done"); }, cursor);
    ASSERT_TRUE(is_type(waiting.back(), "approval")) << waiting.back().dump();
    const json card = waiting.back()["action"];
    EXPECT_EQ(card["tool"], "clipboard_write");
    EXPECT_FALSE(card["args"].contains("text"));  // the full text waits for the private review
    json approved = invoke("native_agent_approve",
                           {{"request", {{"runId", run_id}, {"actionId", card["actionId"]}, {"decision", "allow_once"}}}});
    ASSERT_EQ(approved["ok"], true) << approved.dump();

    // The private full-text review, read the way the window reads it.
    json review;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        json status = invoke("native_agent_provider_status", json::object());
        const json& pending = status["value"]["pendingApproval"];
        if (pending.is_object() && pending["action"]["tool"] == "clipboard_write_local") {
            review = pending["action"];
            break;
        }
    }
    ASSERT_TRUE(review.is_object()) << "no private clipboard review";
    EXPECT_EQ(review["args"]["text"], "copied by the agent");
    const int id = next_id++;
    app->send(json{{"op", "simulate"}, {"id", id}, {"service", "clipboard"}});
    EXPECT_EQ((*app->read_reply(id, std::chrono::seconds(30)))["value"]["text"], nullptr);  // nothing yet

    json confirmed = invoke("native_agent_clipboard_write_effect", {{"request",
                                                                     {{"runId", run_id},
                                                                      {"actionId", review["actionId"]},
                                                                      {"nonce", review["args"]["nonce"]},
                                                                      {"systemReplacementConfirmed", true}}}});
    ASSERT_EQ(confirmed["ok"], true) << confirmed.dump();
    auto rest = events_until(run_id, [](const json& p) { return is_type(p, "done"); }, cursor);
    bool accepted = false;
    for (const auto& e : rest)
        if (is_type(e, "tool_result")) accepted = e["result"].value("clipboardWriteAccepted", false);
    EXPECT_TRUE(accepted);
    const int read = next_id++;
    app->send(json{{"op", "simulate"}, {"id", read}, {"service", "clipboard"}});
    auto clipboard = app->read_reply(read, std::chrono::seconds(30));
    ASSERT_TRUE(clipboard);
    EXPECT_EQ((*clipboard)["value"], (json{{"text", "copied by the agent"}, {"writes", 1}}));
}
