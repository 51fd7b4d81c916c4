#include "features/policy/task_scope.hpp"

#include <algorithm>

#include "features/recoverable_files/api/edit_plan.hpp"
#include "core/run/run_record.hpp"
#include "features/policy/api/task_recovery.hpp"

namespace native_task_scope {

namespace {
std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }
}  // namespace

RecoveryNote recovery_notes_of(const std::shared_ptr<native_agent_core::NativeRun>& run) {
    return [weak = std::weak_ptr<native_agent_core::NativeRun>(run)](std::string note) {
        if (auto held = weak.lock()) native_agent_core::add_task_recovery_note(*held, note);
    };
}

TaskScope::TaskScope(PendingScope pending)
    : root_(std::move(pending.root)),
      names_(std::move(pending.names)),
      binding_(std::move(pending.binding)),
      deadline_(pending.deadline),
      pinned_root_(std::move(pending.pinned_root)) {}

std::size_t TaskScope::enrolled_bytes() const {
    std::size_t sum = 0;
    for (const auto& [name, entry] : enrolled_) sum += entry.size;
    return sum;
}

Status TaskScope::valid(const HostBinding& binding, const file_text::CancelFlag& cancel) {
    if (ended_ || !(binding == binding_) || cancel.load() || file_text::expired(deadline_)) {
        ended_ = true;
        return fail("Task scope ended or binding changed; no retry");
    }
    if (!native_file_write_fd::task_recheck(root_, pinned_root_.get())) {
        ended_ = true;
        return fail("Root replaced; task scope ended");
    }
    for (const auto& [name, entry] : enrolled_) {
        auto checked = entry.file.verify(binding_.owner_tag(), cancel);
        if (!checked) {
            ended_ = true;
            return base::fail("Owned task file changed: " + checked.error().to_string());
        }
    }
    return base::ok();
}

Result<std::string> TaskScope::read(std::string_view name, const HostBinding& binding,
                                    const file_text::CancelFlag& cancel) {
    TRY(valid(binding, cancel));
    auto it = enrolled_.find(std::string(name));
    if (calls_ >= kMaxCalls || it == enrolled_.end()) {
        ended_ = true;
        return fail("Read only enrolled files within call budget");
    }
    calls_ += 1;
    ended_ = true;
    auto text = it->second.file.read_owned(binding_.owner_tag(), cancel);
    if (!text) return base::fail("Retained read conflict: " + text.error().to_string());
    ended_ = false;
    return std::move(*text);
}

Status TaskScope::create(std::string_view name, std::string content, const HostBinding& binding,
                         const file_text::CancelFlag& cancel) {
    TRY(valid(binding, cancel));
    const bool approved = std::find(names_.begin(), names_.end(), name) != names_.end();
    if (!approved || enrolled_.contains(std::string(name)) || content.size() > kFileBytes || calls_ >= kMaxCalls ||
        creates_ >= kMaxCreates || cumulative_ + content.size() > kCumulativeBytes ||
        enrolled_bytes() + content.size() > kTotalBytes) {
        ended_ = true;
        return fail("Exact task name or whole pre-effect budget refused");
    }
    calls_ += 1;
    creates_ += 1;
    cumulative_ += content.size();
    ended_ = true;

    auto dup = ::platform::fs::dup_cloexec(pinned_root_.get());
    if (!dup) return fail("Pinned parent clone failed");
    const std::size_t size = content.size();
    auto created = native_file_write_fd::create_task_file(root_, std::string(name), std::move(content),
                                                          binding_.owner_tag(), deadline_, std::move(*dup), cancel);
    if (!created) return base::fail(created.error());
    const std::string path = file_text::join(root_, name);
    if (auto checked = created->verify(binding_.owner_tag(), cancel); !checked)
        return base::fail("Created target " + path + " remains uncertain: " + checked.error().to_string() +
                          "; no retry");
    if (!(binding == binding_) || file_text::expired(deadline_))
        return base::fail("Created target " + path + " retained; task expired; no retry");
    enrolled_.emplace(std::string(name), Enrolled{std::move(*created), size});
    ended_ = false;
    return base::ok();
}

Result<std::string> TaskScope::edit_reporting(std::string_view name, std::string_view old_text,
                                              std::string_view new_text, const HostBinding& binding,
                                              const file_text::CancelFlag& cancel, const RecoveryNote& note) {
    TRY(valid(binding, cancel));
    ended_ = true;
    auto it = enrolled_.find(std::string(name));
    if (it == enrolled_.end() || calls_ > kMaxCalls - 1 || edits_ > kMaxEdits - 1)
        return fail("Only enrolled task-created files within edit/call limits");
    const std::string& tag = binding_.owner_tag();
    auto predecessor = it->second.file.read_owned(tag, cancel);
    if (!predecessor) return base::fail("Original owned content conflict: " + predecessor.error().to_string());
    auto plan = native_edit_plan::ExactEditPlan::prepare(tag, *predecessor, old_text, new_text);
    if (!plan) return base::fail(std::string("Exact edit rejected: ") + native_edit_plan::to_string(plan.error()));
    auto candidate = std::move(*plan).into_candidate(tag, *predecessor);
    if (!candidate) return base::fail(std::string("Exact edit changed: ") + native_edit_plan::to_string(candidate.error()));
    if (!file_text::valid_utf8(*candidate)) return fail("UTF8 candidate required");

    const std::size_t before = predecessor->size();
    const std::size_t after = candidate->size();
    const std::size_t others = enrolled_bytes() - it->second.size;
    if (after > kFileBytes || others + after > kTotalBytes || before + after + cumulative_ > kCumulativeBytes)
        return fail("Whole candidate and predecessor budget exceeded before effect");
    calls_ += 1;
    edits_ += 1;
    cumulative_ += before + after;

    const std::string backup_name = "tavlinor-task-backup-" + file_text::new_uuid_v4() + ".txt";
    const std::string backup_path = file_text::join(root_, backup_name);
    auto dup = ::platform::fs::dup_cloexec(pinned_root_.get());
    if (!dup) return fail("Pinned backup parent failed");
    auto backup = native_file_write_fd::create_task_file(root_, backup_name, *predecessor, tag, deadline_,
                                                         std::move(*dup), cancel);
    if (!backup) return base::fail(backup.error());
    backups_.push_back(std::move(*backup));
    if (note) note(backup_path);
    auto replaced = it->second.file.replace_with_backup(tag, *predecessor, *candidate, backups_.back(), cancel);
    if (!replaced) return base::fail(replaced.error());
    it->second.size = after;
    ended_ = false;
    return backup_path;
}

}  // namespace native_task_scope
