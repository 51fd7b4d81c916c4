#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/uuid.hpp"
#include "features/providers/fake_servers.hpp"
#include "features/sessions/api/named_sessions.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace ns = native_named_sessions;
using nlohmann::json;

namespace {

const std::string kBinding(64, 'b');
const std::string kHash(64, 'c');

class Sessions : public ::testing::Test {
protected:
    std::filesystem::path base = test_support::temp_dir("sessions");
    void TearDown() override { std::filesystem::remove_all(base); }
    std::filesystem::path folder() { return base / "native-named-sessions-v1"; }
    void write_private(const std::string& name, const std::string& text) {
        test_support::write_file(folder() / name, text);
        ::chmod((folder() / name).c_str(), 0600);
    }
};

TEST_F(Sessions, RunsAreClaimedVerifiedAndFinishedOnce) {
    auto session = ns::create(base, "Trip plans", "gemma4-e4b", kBinding);
    ASSERT_TRUE(session) << session.error();
    struct stat st{};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto fresh = ns::load(base, session->id);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->status, "new");
    EXPECT_EQ(fresh->sequence, 0);
    EXPECT_FALSE(fresh->blocked);

    const std::string run = base::uuid_v4();
    EXPECT_EQ(ns::reserve_epoch(base, session->id, fresh->fingerprint, base::uuid_v4(), std::string(64, 'C'), {}).error(),
              "Invalid reservation input");
    EXPECT_EQ(ns::reserve_epoch(base, session->id, kHash, run, kHash, {}).error(),
              "Session changed, pending, failed or full; no automatic retry");
    auto claim = ns::reserve_epoch(base, session->id, fresh->fingerprint, run, kHash, {});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->sequence, 0);
    EXPECT_FALSE(claim->previousRun);
    const std::string record = test_support::read_file(folder() / (session->id + ".0.claim.json"));
    EXPECT_EQ(record, R"({"sessionId":")" + session->id + R"(","sequence":0,"previousRun":null,"runId":")" + run +
                          R"(","contextHash":")" + kHash + R"("})");

    auto running = ns::load(base, session->id);
    EXPECT_EQ(running->status, "uncertain_or_running");
    EXPECT_TRUE(running->blocked);
    EXPECT_TRUE(ns::verify_claim(base, *claim));
    // A pending run blocks the next reservation.
    EXPECT_EQ(ns::reserve_epoch(base, session->id, running->fingerprint, base::uuid_v4(), kHash, {}).error(),
              "Session changed, pending, failed or full; no automatic retry");

    EXPECT_EQ(ns::finish(base, *claim, "Completed").error(), "Invalid terminal status");
    ASSERT_TRUE(ns::finish(base, *claim, "completed"));
    auto done = ns::load(base, session->id);
    EXPECT_EQ(done->status, "completed");
    EXPECT_EQ(done->sequence, 1);
    EXPECT_FALSE(done->blocked);
    EXPECT_EQ(done->previousRun, run);
    EXPECT_EQ(ns::finish(base, *claim, "completed").error(), "Session chain changed after reservation; do not execute");
    EXPECT_EQ(ns::reserve_epoch(base, session->id, done->fingerprint, run, kHash, {}).error(), "Run ID reused");

    // The next run names the previous one; a changed record stops it.
    auto second = ns::reserve_epoch(base, session->id, done->fingerprint, base::uuid_v4(), kHash, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->previousRun, run);
    const auto second_file = folder() / (session->id + ".1.claim.json");
    std::string bytes = test_support::read_file(second_file);
    std::filesystem::remove(second_file);
    bytes.back() = ' ';
    write_private(second_file.filename().string(), bytes);
    EXPECT_EQ(ns::verify_claim(base, *second).error(), "Claim or descriptor changed; do not execute");
}

TEST_F(Sessions, LoadReportsDamagedChainsAndUnsafeFolders) {
    auto session = ns::create(base, "Notes", "gemma4-e4b", kBinding);
    ASSERT_TRUE(session);
    const std::string id = session->id;
    write_private(id + ".3.done.json", "{}");
    EXPECT_EQ(ns::load(base, id)->status, "orphan_terminal");
    EXPECT_TRUE(ns::load(base, id)->blocked);
    write_private(id + ".json.tmp", "x");
    EXPECT_EQ(ns::load(base, id)->status, "unsupported_record");

    auto other = ns::create(base, "Other", "gemma4-e4b", kBinding);
    write_private(other->id + ".0.claim.json",
                  R"({"sessionId":")" + other->id + R"(","sequence":0,"runId":")" + base::uuid_v4() +
                      R"(","contextHash":")" + kHash + R"(","extra":1})");
    EXPECT_EQ(ns::load(base, other->id).error(), "Malformed session claim; blocked");

    EXPECT_EQ(ns::load(base, "NOT-A-UUID").error(), "Invalid session ID");
    EXPECT_EQ(ns::create(base, std::string(81, 'l'), "m", kBinding).error(),
              "Invalid session label/model/provider fingerprint");
    EXPECT_EQ(ns::create(base, "label\tx", "m", kBinding).error(), "Invalid session label/model/provider fingerprint");
    EXPECT_EQ(ns::create(base, "label", "m", std::string(64, 'B')).error(),
              "Invalid session label/model/provider fingerprint");
    EXPECT_TRUE(ns::create(base, std::string(80, 'l'), "m", kBinding));

    ::chmod(folder().c_str(), 0755);
    EXPECT_EQ(ns::load(base, id).error(), "Named-session directory is not private");
    ::chmod(folder().c_str(), 0700);
}

TEST(ContextEpoch, SelectsTheLatestCompleteExchanges) {
    std::vector<std::string> ids;
    json runs = json::array();
    for (int i = 0; i < 3; ++i) {
        ids.push_back(base::uuid_v4());
        json run{{"runId", ids.back()}, {"status", "completed"}, {"hasStart", true}, {"hasAssistant", true},
                 {"userText", std::string("q").append(std::to_string(i))}, {"assistantText", std::string("a").append(std::to_string(i))}};
        if (i > 0) run["previousRunId"] = ids[i - 1];
        runs.push_back(run);
    }
    json source{{"runs", runs}, {"warnings", json::array()}};

    auto two = ns::epoch::select(ids, source, 2);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->epoch.excluded, std::vector<std::string>{ids[0]});
    EXPECT_EQ(two->epoch.included, (std::vector<std::string>{ids[1], ids[2]}));
    ASSERT_EQ(two->messages.size(), 4u);
    EXPECT_EQ(two->messages[0], (json{{"role", "user"}, {"content", "q1"}}));
    EXPECT_EQ(two->messages[3], (json{{"role", "assistant"}, {"content", "a2"}}));
    EXPECT_TRUE(two->epoch.valid());
    EXPECT_EQ(ns::epoch::select(ids, source, 2)->epoch, two->epoch);

    auto none = ns::epoch::select(ids, source, 0);
    EXPECT_TRUE(none->messages.empty());
    EXPECT_EQ(none->epoch.sourceHash, two->epoch.sourceHash);  // the hash covers excluded runs too
    source["runs"][0]["assistantText"] = "changed";
    EXPECT_NE(ns::epoch::select(ids, source, 0)->epoch.sourceHash, two->epoch.sourceHash);

    auto empty = ns::epoch::select({}, json{{"runs", json::array()}, {"warnings", json::array()}}, 0);
    EXPECT_EQ(empty->epoch.sourceHash, file_text::sha256_hex("[]"));
    const std::string choose = "Choose the latest 0..8 existing complete exchanges; no automatic selection";
    EXPECT_EQ(ns::epoch::select({}, source, 1).error(), choose);
    EXPECT_EQ(ns::epoch::select(ids, source, 9).error(), choose);

    json warned = source;
    warned["warnings"].push_back("x");
    EXPECT_EQ(ns::epoch::select(ids, warned, 1).error(), "Saved source history incomplete; preserve records and stop");
    json broken = source;
    broken["runs"][2]["previousRunId"] = ids[0];
    EXPECT_EQ(ns::epoch::select(ids, broken, 1).error(), "Source run ancestry does not match the named session journal");
    json worker = source;
    worker["runs"][1]["workerSource"] = "";
    EXPECT_EQ(ns::epoch::select(ids, worker, 1).error(), "Only complete ordinary named-session source text may be selected");

    ns::epoch::Epoch e = two->epoch;
    e.sourceHash[0] = 'A';
    EXPECT_FALSE(e.valid());
    e = two->epoch;
    e.included.push_back(ids[0]);
    e.recent = 3;
    EXPECT_FALSE(e.valid());  // an id in both lists
}

}  // namespace
