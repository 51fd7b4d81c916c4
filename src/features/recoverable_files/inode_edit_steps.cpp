#include "features/recoverable_files/inode_edit_steps.hpp"

#include <algorithm>

#include "features/workspace_files/api/file_text.hpp"

namespace native_inode_edit::steps {

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::Backup: return "Backup";
        case Phase::Revalidate: return "Revalidate";
        case Phase::AttemptRecord: return "AttemptRecord";
        case Phase::Write: return "Write";
        case Phase::Length: return "Length";
        case Phase::Flush: return "Flush";
        case Phase::Verify: return "Verify";
        case Phase::CompleteRecord: return "CompleteRecord";
    }
    return "Backup";
}

namespace {
Status text_rules(std::string_view s) {
    if (s.size() > kMaxContent) return base::fail("Content exceeds 16 KiB");
    if (!file_text::valid_utf8(s)) return base::fail("Content is not UTF-8");
    if (!file_text::all_text_chars(s)) return base::fail("Binary content is unsupported");
    return {};
}
}  // namespace

Result<Plan> Plan::make(std::string original, std::string replacement) {
    TRY(text_rules(original));
    TRY(text_rules(replacement));
    if (original == replacement) return base::fail("No content change requested");
    Plan p;
    p.original_ = std::move(original);
    p.replacement_ = std::move(replacement);
    return p;
}

Outcome Plan::execute(Host& host) && {
    std::uint64_t written = 0;
    bool mutation = false;
    auto fail = [&](Phase ph, std::string m) -> Outcome { return Failure{std::move(m), ph, written, mutation}; };

    if (auto s = host.check_cancel_deadline(); !s) return fail(Phase::Backup, s.error());
    if (auto s = host.verified_backup(original_, replacement_); !s) return fail(Phase::Backup, s.error());
    if (auto s = host.check_cancel_deadline(); !s) return fail(Phase::Revalidate, s.error());
    if (auto s = host.revalidate(original_); !s) return fail(Phase::Revalidate, s.error());
    if (auto s = host.record(kAttemptLine); !s) return fail(Phase::AttemptRecord, s.error());

    std::uint64_t offset = 0;
    while (offset < replacement_.size()) {
        if (auto s = host.check_cancel_deadline(); !s) return fail(Phase::Write, s.error());
        std::size_t want = std::min<std::size_t>(kChunk, replacement_.size() - offset);
        auto n = host.write_at(offset, std::string_view(replacement_).substr(offset, want));
        mutation = true;
        if (!n) return fail(Phase::Write, n.error());
        if (*n == 0 || *n > want) return fail(Phase::Write, "Invalid or zero write count; no retry");
        written += *n;
        offset += *n;
    }
    if (auto s = host.check_cancel_deadline(); !s) return fail(Phase::Length, s.error());
    mutation = true;
    if (auto s = host.set_length(replacement_.size()); !s) return fail(Phase::Length, s.error());
    if (auto s = host.flush(); !s) return fail(Phase::Flush, s.error());
    if (auto s = host.check_cancel_deadline(); !s) return fail(Phase::Verify, s.error());
    if (auto s = host.verify_same_object_and_bytes(replacement_); !s) return fail(Phase::Verify, s.error());
    if (auto s = host.record(kCompleteLine); !s) return fail(Phase::CompleteRecord, s.error());
    return Success{replacement_.size(), true};
}

}  // namespace native_inode_edit::steps
