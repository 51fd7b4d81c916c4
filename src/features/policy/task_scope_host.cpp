#include "features/policy/task_scope_host.hpp"

#include <algorithm>
#include <chrono>

namespace native_task_scope_host {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }

constexpr std::string_view kWarning =
    "Only these initially absent app-workspace files created by this run. Future model-generated content and "
    "revisions are NOT shown for approval each time. Reads return their contents to the exact current recipient. No "
    "existing files, other paths, delete, rename, commands, desktop/browser actions, sharing or child sessions. At "
    "most 300 seconds from preparation and original run deadline. In-place edits are not atomic, concurrent writers "
    "can race; private plaintext predecessors stay on disk, with no automatic restore/deletion. Partial effects "
    "retain files/backups and stop without retry. Memory-only app conversation; API retention may apply. "
    "Backup-path guidance is local-only and may disappear on app/run replacement; inspect workspace directly.";

struct ToolKeys {
    std::string_view tool;
    std::vector<std::string_view> keys;
    std::vector<std::string_view> text_keys;
};
const std::vector<ToolKeys> kTools = {
    {"workspace_read", {"taskIndex"}, {}},
    {"workspace_create", {"taskIndex", "content"}, {"content"}},
    {"workspace_edit_original_content", {"taskIndex", "old_text", "new_text"}, {"old_text", "new_text"}},
};

}  // namespace

nlohmann::json Prepared::summary() const {
    return nlohmann::json{{"taskIndex", task_index},
                          {"scopeApproved", true},
                          {"notice", "Exact prior private task-file scope; no new permission"}};
}

Result<Prepared> parse(const std::string& tool, const nlohmann::json& arguments, std::size_t names) {
    if (!arguments.is_object()) return fail("Exact task index object required");
    auto index = arguments.find("taskIndex");
    if (index == arguments.end() || !(index->is_number_unsigned() || (index->is_number_integer() && index->get<std::int64_t>() >= 0)) ||
        index->get<std::uint64_t>() >= names)
        return fail("Unknown exact taskIndex");
    auto spec = std::find_if(kTools.begin(), kTools.end(), [&](const ToolKeys& t) { return t.tool == tool; });
    if (spec == kTools.end()) return fail("Only exact task create/read/edit tools in this scoped run");
    if (arguments.size() != spec->keys.size() ||
        !std::all_of(spec->keys.begin(), spec->keys.end(), [&](std::string_view k) { return arguments.contains(k); }))
        return fail("Task index cannot mix paths, hashes or other fields");
    for (std::string_view key : spec->text_keys) {
        const auto& value = arguments.at(std::string(key));
        if (!value.is_string() || value.get_ref<const std::string&>().size() > 16'384 ||
            value.get_ref<const std::string&>().find('\0') != std::string::npos)
            return fail("Bounded UTF8 task content required");
    }
    Prepared step;
    step.tool = tool;
    step.arguments = arguments;
    step.task_index = index->get<std::uint64_t>();
    return step;
}

Status ScopeReceipt::consume(const std::string& nonce, const file_text::CancelFlag& cancel,
                             file_text::Deadline deadline) && {
    if (auto* routine = std::get_if<native_routine_read_scope::Receipt>(&value_))
        return std::move(*routine).consume(nonce, cancel, deadline);
    auto& task = std::get<Receipt>(value_);
    bool expected = false;
    if (nonce != task.nonce || cancel.load() || file_text::expired(std::min(deadline, task.deadline)) ||
        !task.consumed || !task.consumed->compare_exchange_strong(expected, true))
        return fail("Task scope receipt stale or consumed");
    return base::ok();
}

namespace supported {

native_task_scope::HostBinding b(const Binding& binding) {
    return native_task_scope::HostBinding{
        {binding.fields[0], binding.fields[1], binding.fields[2], binding.fields[3], binding.fields[1]}};
}

Result<Preview> Preview::create(const std::string& root, std::vector<std::string> names, std::string task,
                                Binding binding, file_text::Deadline run_deadline) {
    native_task_scope::HostBinding host = b(binding);
    bool ok = !task.empty() && task.size() <= 4'096 && (names.size() == 1 || names.size() == 2) &&
              !(names.size() == 2 && names[0] == names[1]);
    for (const auto& field : host.fields) ok = ok && !field.empty() && field.size() <= 512;
    if (!ok) return fail("Exact host task/binding and one or two distinct new names required");
    const auto deadline = std::min(file_text::now() + std::chrono::seconds(300), run_deadline);
    if (file_text::expired(deadline)) return fail("Original run expired");
    auto pinned = native_file_write_fd::task_pin(root, names);
    if (!pinned) return base::fail("Initial destination check failed: " + pinned.error().to_string());
    Preview p;
    p.pending_.root = root;
    p.pending_.names = std::move(names);
    p.pending_.task = std::move(task);
    p.pending_.binding = std::move(host);
    p.pending_.nonce = file_text::new_uuid_v4();
    p.pending_.deadline = deadline;
    p.pending_.pinned_root = std::move(*pinned);
    p.binding_ = std::move(binding);
    return p;
}

nlohmann::json Preview::summary(const std::string& recipient) const {
    const auto now = file_text::now();
    const std::int64_t remaining =
        now < pending_.deadline ? std::chrono::duration_cast<std::chrono::seconds>(pending_.deadline - now).count() : 0;
    return nlohmann::json{{"backendNotice", "Unix retained-handle backend"},
                          {"nonce", pending_.nonce},
                          {"task", pending_.task},
                          {"root", pending_.root},
                          {"files", pending_.names},
                          {"recipient", recipient},
                          {"maxCalls", native_task_scope::kMaxCalls},
                          {"maxCreates", native_task_scope::kMaxCreates},
                          {"maxEdits", native_task_scope::kMaxEdits},
                          {"fileBytes", native_task_scope::kFileBytes},
                          {"totalBytes", native_task_scope::kTotalBytes},
                          {"cumulativeBytes", native_task_scope::kCumulativeBytes},
                          {"remainingSeconds", remaining},
                          {"warning", std::string(kWarning)}};
}

Result<Grant> Preview::approve(const std::string& nonce, const Binding& binding,
                               const file_text::CancelFlag& cancel) && {
    if (!(binding == binding_)) return fail("Task recipient/policy changed");
    if (!(b(binding) == pending_.binding) || nonce != pending_.nonce || cancel.load() ||
        file_text::expired(pending_.deadline))
        return fail("Fresh unchanged task review required");
    if (!native_file_write_fd::task_recheck(pending_.root, pending_.pinned_root.get()))
        return fail("Root changed before approval");
    if (!native_file_write_fd::task_pin(pending_.root, pending_.names)) return fail("Destination appeared before approval");
    std::vector<std::string> names = pending_.names;
    const auto deadline = pending_.deadline;
    return Grant(file_text::new_uuid_v4(), binding_, std::move(names), deadline,
                 native_task_scope::TaskScope(std::move(pending_)));
}

Status Grant::verify(const Binding& binding, const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    auto scope = scope_->lock();
    if (!scope) return fail("Task scope poisoned; no retry");
    if (file_text::expired(deadline) || !(binding == binding_)) {
        (*scope)->end();
        return fail("Task scope recipient/policy/deadline changed");
    }
    return (*scope)->valid(b(binding), cancel);
}

Result<Prepared> Grant::prepare(const std::string& tool, const nlohmann::json& arguments, const Binding& binding,
                                const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    TRY(verify(binding, cancel, deadline));
    auto step = parse(tool, arguments, names_.size());
    if (!step) {
        auto scope = scope_->lock();
        if (!scope) return fail("Task scope poisoned");
        (*scope)->end();
        return base::fail(step.error());
    }
    step->grant_nonce = nonce_;
    return std::move(*step);
}

std::optional<Receipt> Grant::issue(const Prepared& step) const {
    if (step.grant_nonce != nonce_ || step.issued->exchange(true)) return std::nullopt;
    return Receipt{nonce_, deadline_, step.consumed};
}

Result<nlohmann::json> Grant::execute(Prepared step, const Binding& binding, const file_text::CancelFlag& cancel,
                                      file_text::Deadline deadline, const native_task_scope::RecoveryNote& note) {
    TRY(verify(binding, cancel, deadline));
    bool was_consumed = true;
    if (step.grant_nonce != nonce_ || !step.consumed->compare_exchange_strong(was_consumed, false))
        return fail("Task operation has no consumed private receipt");
    Result<nlohmann::json> result = nlohmann::json(nullptr);
    {
        auto scope = scope_->lock();
        if (!scope) return fail("Task scope poisoned");
        native_task_scope::TaskScope& s = scope->get();
        const std::string& name = names_.at(step.task_index);
        const native_task_scope::HostBinding host = b(binding);
        auto text = [&](const char* key) -> const std::string* {
            auto it = step.arguments.find(key);
            return it != step.arguments.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        const nlohmann::json index = step.task_index;
        if (step.tool == "workspace_create") {
            const std::string* content = text("content");
            if (content == nullptr) return fail("Content absent");
            auto done = s.create(name, *content, host, cancel);
            result = done ? Result<nlohmann::json>(nlohmann::json{{"tool", step.tool}, {"taskIndex", index}, {"created", true}})
                          : base::fail(done.error());
        } else if (step.tool == "workspace_edit_original_content") {
            const std::string* old_text = text("old_text");
            if (old_text == nullptr) return fail("Original absent");
            const std::string* new_text = text("new_text");
            if (new_text == nullptr) return fail("Replacement absent");
            auto done = s.edit_reporting(name, *old_text, *new_text, host, cancel, note);
            result = done ? Result<nlohmann::json>(nlohmann::json{{"tool", step.tool},
                                                                  {"taskIndex", index},
                                                                  {"edited", true},
                                                                  {"backupRetainedLocally", true},
                                                                  {"atomic", false}})
                          : base::fail(done.error());
        } else if (step.tool == "workspace_read") {
            auto done = s.read(name, host, cancel);
            result = done ? Result<nlohmann::json>(nlohmann::json{{"tool", step.tool}, {"taskIndex", index}, {"text", *done}})
                          : base::fail(done.error());
        } else {
            result = fail("Unreachable unapproved task tool");
        }
        if (!result) {
            s.end();
            if (note) note(result.error());
            return result;
        }
    }
    TRY(verify(binding, cancel, deadline));
    return result;
}

}  // namespace supported

}  // namespace native_task_scope_host
