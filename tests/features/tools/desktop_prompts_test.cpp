#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/policy/api/main_actor.hpp"
#include "features/tools/agent_desktop_prompts.hpp"

using namespace native_agent;

namespace {
std::string format(std::vector<std::string> entries, bool mode) {
    std::string out;
    append_desktop_prompts_mode(out, entries, mode);
    return out;
}
}  // namespace

TEST(DesktopPrompts, SinglePressEntryInBothModes) {
    EXPECT_EQ(format({std::string("desktop_press:{}. Opt-in new Main,once focused-button approval;local labels;no coords/focus/retry;accepted!=completed.")}, false),
              "\ndesktop_press:{}.Opt-in new Main,once focused-button approval;local labels;no coords/focus/retry;"
              "accepted!=completed.");
    std::string seq = apply_action_limit(format({std::string(desktop_entry::kPress)}, true), 4);
    EXPECT_EQ(seq,
              "\nDesktop max4total,fresh-state+approval/step:desktop_press:{}.Opt-in new Main,per-step focused-button "
              "approval;local labels;no coords/focus/retry;accepted!=completed.");
}

TEST(DesktopPrompts, CombinedFormForPressAndScroll) {
    std::string out = format({std::string(desktop_entry::kPress), std::string(desktop_entry::kScroll)}, false);
    EXPECT_TRUE(out.starts_with("\ndesktop_(accepted!=done,newMain,opt-in,no focus/retry,once,approval){")) << out;
    EXPECT_NE(out.find("{press:{}.focused-button;local labels;no coords;scroll:"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("}")) << out;

    std::string seq = format({std::string(desktop_entry::kPress), std::string(desktop_entry::kScroll)}, true);
    EXPECT_TRUE(seq.starts_with("\ndesktop_(accepted!=done,newMain,opt-in,no focus/retry,max3total,"
                                "fresh-state+approval/step){"))
        << seq;
}

TEST(DesktopPrompts, ForeignOrUnterminatedEntrySwitchesToSingleForm) {
    for (const std::string& odd : {std::string("capture_prepare:{purpose<=256B};once review;accepted!=done."),
                                   std::string("desktop_press:{};once review;done.")}) {
        std::string out = format({std::string(desktop_entry::kScroll), odd}, false);
        std::string expected = "\n";
        expected.append(compact_static_prompt("desktop_scroll:{direction?:up|down|left|right,steps?:1..5};default down1;once opt-in review;accepted!=done.")).append("\n").append(compact_static_prompt(odd));
        EXPECT_EQ(out, expected);
    }
}

TEST(DesktopPrompts, TokenReplacesOnlyASingleOccurrence) {
    struct Case { const char* text; const char* from; const char* to; const char* want; };
    for (auto c : std::vector<Case>{{"a once b", "once ", "per-step ", "a per-step b"},
                                    {"once once x", "once ", "", "once once x"},
                                    {"nothing", "once ", "", "nothing"},
                                    {"once opt-in review", "once ", "", "opt-in review"},
                                    {"aaa", "aa", "b", "ba"}})
        EXPECT_EQ(desktop_prompt_token(c.text, c.from, c.to), c.want) << c.text;
}

TEST(DesktopPrompts, CompactionIsOnePassPerSeparator) {
    EXPECT_EQ(compact_static_prompt("a. b; c, d"), "a.b;c,d");
    EXPECT_EQ(compact_static_prompt("a.  b"), "a. b");
    EXPECT_EQ(format({}, true), "");
}

TEST(DesktopPrompts, EntryChoiceFollowsOptInsAndEligibility) {
    DesktopOptIns all{.press = true, .scroll = true, .semantic = true, .click = true, .click_model_review = true,
                      .click_double = true, .click_right = true, .click_drag = true, .text = true};
    EXPECT_EQ(desktop_entries(all, true),
              (std::vector<std::string>{std::string("desktop_press:{}. Opt-in new Main,once focused-button approval;local labels;no coords/focus/retry;accepted!=completed."), std::string("desktop_scroll:{direction?:up|down|left|right,steps?:1..5};default down1;once opt-in review;accepted!=done."),
                                        std::string("desktop_action:{action:save|close|quit|close_tab|select_app|delete_text_selection|key,key?:Tab|ShiftTab|ArrowUp|ArrowDown|ArrowLeft|ArrowRight|Home|End|PageUp|PageDown|Escape|Enter|Space};key requires separate opt-in;new Main,opt-in once local current-target+effect review;no arbitrary chords/retry;accepted!=done."), std::string("desktop_click:{action:double};separate local manual exact-point DOUBLE-left approval;native retained element required;no model coordinates/count;shared one attempt;accepted!=done."),
                                        std::string("desktop_click:target<=256B,button=right?|action=drag?;once frame/model/points review;accepted!=done."), std::string("desktop_text:{newText<=4096B,mode?:whole|caret|selection}. Separate mode opt-in,new Main,once focused plain-field;local old/range/result/labels/backup review;no keys/focus/retry;accepted!=completed.")}));
    // Not eligible: press, scroll and text drop out; semantic and click stay.
    EXPECT_EQ(desktop_entries(all, false).size(), 3u);

    DesktopOptIns right{.click = true, .click_model_review = true, .click_right = true};
    EXPECT_EQ(desktop_entries(right, true), std::vector<std::string>{std::string("desktop_click:target<=256B,button=right;once frame/model/point review;accepted!=done.")});
    DesktopOptIns drag_without_review{.click = true, .click_drag = true};
    EXPECT_EQ(desktop_entries(drag_without_review, true),
              std::vector<std::string>{std::string("desktop_click:{};opt-in once local screen+user-point review;accepted!=done.")});
    EXPECT_TRUE(desktop_entries(DesktopOptIns{}, true).empty());
}

TEST(DesktopPrompts, OptInsComeFromTheMainActor) {
    using native_global_policy::NativeMainActor;
    auto actor = NativeMainActor::after_verified_main_window("run-1");
    ASSERT_TRUE(actor) << actor.error();
    actor = std::move(*actor).with_desktop_opt_in();
    ASSERT_TRUE(actor) << actor.error();
    actor = std::move(*actor).with_desktop_click_opt_in();
    ASSERT_TRUE(actor) << actor.error();
    actor = std::move(*actor).with_consents({.pointer = true, .right_click = true});
    ASSERT_TRUE(actor) << actor.error();
    auto opt_ins = desktop_opt_ins(*actor);
    EXPECT_EQ(desktop_entries(opt_ins, true),
              (std::vector<std::string>{std::string("desktop_press:{}. Opt-in new Main,once focused-button approval;local labels;no coords/focus/retry;accepted!=completed."), std::string("desktop_click:target<=256B,button=right;once frame/model/point review;accepted!=done.")}));
}
