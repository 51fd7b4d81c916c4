#include "features/recoverable_files/api/edit_plan.hpp"

#include <gtest/gtest.h>

using namespace native_edit_plan;

namespace {

constexpr std::size_t kLargest = 1'048'576;  // the largest text a plan takes, in bytes

std::string run(std::string_view snap, std::string_view old_text, std::string_view new_text) {
    auto p = ExactEditPlan::prepare("s", snap, old_text, new_text);
    if (!p) return std::string("!") + to_string(p.error());
    auto c = std::move(*p).into_candidate("s", snap);
    return c ? *c : std::string("!") + to_string(c.error());
}

TEST(ExactEditPlan, Rules) {
    const std::string max(kLargest, 'a');
    struct Case { std::string snap, old_text, new_text, expect; } cases[] = {
        {"hello world", "world", "there", "hello there"},
        {"hello", "hello", "", ""},
        {"abc", "a", "", "bc"},
        {"abc", "c", "CC", "abCC"},
        {"aaa", "aa", "b", "!Ambiguous"},
        {"abab", "ab", "x", "!Ambiguous"},
        {"\xc3\xa9\xc3\xa9", "\xc3\xa9", "e", "!Ambiguous"},
        {"xyxy", "xy", "xy", "!Ambiguous"},
        {"abc", "zz", "zz", "!NotFound"},
        {"Hello", "hello", "x", "!NotFound"},
        {"abc", "b", "b", "!NoChange"},
        {"abc", "", "x", "!EmptyNeedle"},
        {"\xff", "a", "b", "!InvalidUtf8"},
        {max + "\xff", "a", "b", "!TooLarge"},
        {std::string(kLargest - 1, 'a') + "b", "b", "c", std::string(kLargest - 1, 'a') + "c"},
        {std::string(kLargest - 1, 'a') + "b", "b", "cd", "!TooLarge"},
    };
    for (auto& c : cases) EXPECT_EQ(run(c.snap, c.old_text, c.new_text), c.expect) << c.old_text;
    EXPECT_EQ(ExactEditPlan::prepare("", "\xff", "", "").error(), EditPlanError::EmptyScope);
}

TEST(ExactEditPlan, CandidateIsBoundToScopeAndSnapshot) {
    auto plan = [] { return std::move(*ExactEditPlan::prepare("scope", "one two", "one", "1")); };
    EXPECT_EQ(plan().into_candidate("other", "changed").error(), EditPlanError::ScopeMismatch);
    EXPECT_EQ(plan().into_candidate("scope", "one twO").error(), EditPlanError::VersionConflict);
    EXPECT_EQ(*plan().into_candidate("scope", "one two"), "1 two");
}

}  // namespace
