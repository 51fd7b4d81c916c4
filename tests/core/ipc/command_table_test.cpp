// The command table against the contract with the front end: every name,
// its form and its owner.

#include <algorithm>
#include <map>
#include <vector>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/ipc/ipc.hpp"

namespace {

TEST(CommandTable, HoldsEveryCommandWithItsFormAndOwner) {
    auto table = ipc::command_table();
    EXPECT_EQ(table.size(), 422u);

    // owner -> {synchronous, asynchronous}
    const std::map<int, std::pair<int, int>> expected = {
        {1, {6, 3}},   {4, {2, 2}},   {6, {4, 2}},   {12, {31, 5}}, {14, {8, 8}},  {16, {1, 3}},
        {18, {1, 5}},  {20, {1, 9}},  {21, {1, 0}},  {22, {16, 16}}, {23, {4, 4}}, {24, {6, 6}},
        {25, {4, 3}},  {26, {6, 2}},  {27, {4, 7}},  {28, {1, 5}},  {29, {6, 11}}, {30, {0, 12}},
        {31, {3, 5}},  {32, {6, 5}},  {33, {3, 4}},  {34, {0, 7}},  {35, {1, 6}},  {36, {3, 11}},
        {37, {2, 1}},  {38, {2, 4}},  {39, {6, 1}},  {40, {10, 3}}, {41, {2, 4}},  {43, {3, 11}},
        {44, {4, 4}},  {45, {1, 4}},  {47, {5, 11}}, {48, {3, 1}},  {49, {4, 2}},  {50, {9, 2}},
        {51, {0, 6}},  {52, {4, 5}},  {53, {2, 10}}, {54, {3, 5}},  {55, {2, 6}},  {56, {16, 5}},
    };
    std::map<int, std::pair<int, int>> actual;
    std::set<std::string_view> names;
    int sync = 0, async = 0, front_end = 0;
    for (const auto& c : table) {
        EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
        EXPECT_TRUE(c.name.starts_with("native_")) << c.name;
        EXPECT_GE(c.name.size(), 15u) << c.name;
        EXPECT_LE(c.name.size(), 40u) << c.name;
        auto& [s, a] = actual[c.owner];
        (c.form == ipc::Form::sync ? ++s : ++a);
        (c.form == ipc::Form::sync ? ++sync : ++async);
        front_end += c.front_end;
        // Asynchronous commands declare their arguments when their owner registers them.
        EXPECT_EQ(c.form == ipc::Form::async, c.params.kind == ipc::Params::Kind::owner) << c.name;
        EXPECT_EQ(ipc::find_command(c.name), &c);
    }
    EXPECT_EQ(sync, 196);
    EXPECT_EQ(async, 226);
    EXPECT_EQ(front_end, 160);
    EXPECT_EQ(actual, expected);
}

// Every row (name, form, owner, front-end flag), sorted by name, one line each,
// digested: any renamed, moved or re-formed command changes it. The expected
// digest was computed from the command lists of the contract, not from this table.
TEST(CommandTable, RowsMatchTheContractDigest) {
    std::vector<std::string> lines;
    for (const auto& c : ipc::command_table()) {
        lines.push_back(std::string(c.name) + (c.form == ipc::Form::sync ? " sync " : " async ") +
                        std::to_string(c.owner) + (c.front_end ? " 1\n" : " 0\n"));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (auto& l : lines) text += l;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        static const char* kHex = "0123456789abcdef";
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    EXPECT_EQ(hex, "dad8a9f477f443ba83ce3964eca833dac62a34722f6d6b8da943ed799d08147f");
}

TEST(CommandTable, FormFollowsTheVerbWithTheListedExceptions) {
    const std::set<std::string_view> async_cancels = {
        "native_browser_pdf_cancel", "native_github_cancel", "native_once_schedule_cancel",
        "native_recorded_navigation_cancel", "native_reminder_cancel"};
    const std::set<std::string_view> async_statuses = {
        "native_child_status", "native_cluster_status", "native_document_open_status",
        "native_local_vision_status", "native_music_status", "native_telegram_outbound_status",
        "native_trace_status"};
    std::map<std::string, int> verbs;
    for (const auto& c : ipc::command_table()) {
        auto verb = std::string(c.name.substr(c.name.rfind('_') + 1));
        ++verbs[verb];
        bool is_async = c.form == ipc::Form::async;
        if (verb == "prepare") {
            EXPECT_TRUE(is_async) << c.name;
        } else if (verb == "confirm") {
            EXPECT_EQ(is_async, c.name != "native_window_focus_confirm") << c.name;
        } else if (verb == "cancel") {
            EXPECT_EQ(is_async, async_cancels.contains(c.name)) << c.name;
        } else if (verb == "status") {
            EXPECT_EQ(is_async, async_statuses.contains(c.name)) << c.name;
        }
    }
    EXPECT_EQ(verbs["cancel"], 56);
    EXPECT_EQ(verbs["prepare"], 52);
    EXPECT_EQ(verbs["confirm"], 44);
    EXPECT_EQ(verbs["status"], 42);
    EXPECT_EQ(verbs["list"], 20);
}

TEST(CommandTable, MatchesWholeNamesExactly) {
    EXPECT_NE(ipc::find_command("native_agent_start"), nullptr);
    for (std::string_view near : {"Native_agent_start", "native_agent_start ", "native_agent_star", "",
                                  "native_agent_startx"}) {
        EXPECT_EQ(ipc::find_command(near), nullptr) << near;
    }
    EXPECT_EQ(ipc::find_command(std::string_view("native_agent_start\0", 19)), nullptr);
}

}  // namespace
