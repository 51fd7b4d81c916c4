#include <gtest/gtest.h>

#include "features/github_actions/api/drafts.hpp"

TEST(GithubDrafts, ARunsSixStoresStartEmptyAndBoundToTheRun) {
    native_github_drafts::RunDrafts drafts("run-1");
    const native_github_drafts::Store* stores[] = {&drafts.issues,      &drafts.branches,    &drafts.pulls,
                                                   &drafts.comments,    &drafts.pr_comments, &drafts.files};
    for (const auto* store : stores) {
        EXPECT_EQ(store->run_id(), "run-1");
        EXPECT_EQ(store->size(), 0u);
    }
}
