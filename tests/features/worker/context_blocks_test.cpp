#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "core/locale/locale.hpp"
#include "core/vault/state.hpp"
#include "features/documents/api/office_descriptors.hpp"
#include "features/workflows/api/playbook.hpp"
#include "features/providers/fake_servers.hpp"
#include "features/worker/context_blocks.hpp"

using native_agent_core::NativeRun;
using native_agent_core::RunKind;
using namespace native_agent::worker;

namespace {

struct LocaleGuard {
    std::string saved = native_locale::current();
    ~LocaleGuard() { native_locale::set_current(saved); }
};

}  // namespace

TEST(ContextBlocks, TheSummonNoteGreetsInTheInterfaceLanguage) {
    LocaleGuard guard;
    native_locale::set_current("de");
    EXPECT_EQ(summon_note("Mina"),
              "HOST_TEAM: Mina has been called into this chat and is greeting the user now. Your final answer is "
              "exactly: Ich habe Mina gerufen. Keep the name Mina exactly as written. Do not do the task yourself and "
              "do not call team_summon again.");
    native_locale::set_current("pt");  // any other code counts as English
    EXPECT_NE(summon_note("Mina").find("exactly: I've called Mina. Keep"), std::string::npos);
}

TEST(ContextBlocks, LearnedSkillsMakeOneLineAndNoneMakeNothing) {
    EXPECT_EQ(learned_skills_section({"Weekly report", "Invoice", "Backup"}),
              "\nSkills the user taught by recording: 'Weekly report', 'Invoice', 'Backup'. When the user asks for "
              "one, call skill_plan with its name, then do its steps with tools. To repeat one on a schedule, call "
              "skill_schedule {name,time:\"HH:MM\",days:\"daily\"|\"weekdays\"|[1..7]}.");
    EXPECT_EQ(learned_skills_section({}), "");
}

TEST(ContextBlocks, APlaybookNoteNumbersItsSteps) {
    native_agent_playbook::Playbook p{"p1", "Weekly  sales report", {"open the sheet", "sum the column"}};
    EXPECT_EQ(native_agent_playbook::note(p),
              "HOST_PLAYBOOK: A past task of this kind (Weekly sales report) worked with these steps. Follow them "
              "where they fit, using this request's own dates and values; skip steps that do not apply.\n"
              "1. open the sheet\n2. sum the column");
}

TEST(ContextBlocks, ReplayToolsOnlyForAReplayOutsideTheMainChatAndNothingFromUnbuiltSources) {
    auto data = test_support::temp_dir("context-blocks");
    ContextInputs in;
    in.paths = *support::state::storage_paths_in(data);
    in.run = std::make_shared<NativeRun>(base::uuid_v4(), RunKind::worker);
    in.message = "Scheduled: This replays a recorded task with tools, step by step.";
    auto replay = context_sections(in);
    std::string expected;
    for (const auto& entry : native_office::descriptors()) expected += "\n" + entry.descriptor;
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(replay.replay, expected);
    EXPECT_EQ(replay.skills, "");

    in.main_interactive = true;
    in.direct_main = true;
    auto main = context_sections(in);
    EXPECT_EQ(main.replay, "");
    // No team, remote computer or learned skill answers in this build.
    EXPECT_EQ(main.team, "");
    EXPECT_EQ(main.remote, "");
    EXPECT_EQ(main.skills, "");

    // No fact graph, playbook or opening message: no note; a later note still sets once.
    set_run_context_note(in);
    EXPECT_FALSE(in.run->host_plan.get());
    team_summon(in);
    EXPECT_TRUE(in.run->memory_evidence.load());
    std::filesystem::remove_all(data);
}
