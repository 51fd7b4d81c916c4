#pragma once
// The per-run draft stores of the GitHub write tools. Every tool pair
// (preview, then create) keeps its drafts in one store per run, bound to the
// run id when the run's pass starts and dropped when the pass ends, so a
// draft never outlives the run that previewed it.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace native_github_drafts {

// What the six stores share: the run id, fixed at creation, and the drafts
// by draft id.
class Store {
public:
    explicit Store(std::string run_id) : run_id_(std::move(run_id)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& run_id() const { return run_id_; }
    std::size_t size() const {
        std::lock_guard guard(lock_);
        return drafts_.size();
    }

protected:
    mutable std::mutex lock_;
    std::map<std::string, nlohmann::json> drafts_;

private:
    const std::string run_id_;
};

}  // namespace native_github_drafts

namespace native_github_issue {
class IssueDrafts : public native_github_drafts::Store {
    using Store::Store;
};
}  // namespace native_github_issue

namespace native_github_branch {
class BranchDrafts : public native_github_drafts::Store {
    using Store::Store;
};
}  // namespace native_github_branch

namespace native_github_pr_create {
class PullDrafts : public native_github_drafts::Store {
    using Store::Store;
};
}  // namespace native_github_pr_create

namespace native_github_comment {
class CommentDrafts : public native_github_drafts::Store {
    using Store::Store;
};
}  // namespace native_github_comment

namespace native_github_pr_comment {
class CommentDrafts : public native_github_drafts::Store {
    using Store::Store;
};
}  // namespace native_github_pr_comment

namespace native_github_write {
class FileDrafts : public native_github_drafts::Store {
    using Store::Store;
};
}  // namespace native_github_write

namespace native_github_drafts {

// The six stores of one run's pass, each bound to the run id.
struct RunDrafts {
    explicit RunDrafts(const std::string& run_id)
        : issues(run_id), branches(run_id), pulls(run_id), comments(run_id), pr_comments(run_id), files(run_id) {}
    native_github_issue::IssueDrafts issues;
    native_github_branch::BranchDrafts branches;
    native_github_pr_create::PullDrafts pulls;
    native_github_comment::CommentDrafts comments;
    native_github_pr_comment::CommentDrafts pr_comments;
    native_github_write::FileDrafts files;
};

}  // namespace native_github_drafts
