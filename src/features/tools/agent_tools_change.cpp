// Change plans: an edit, or a hash-guarded whole-file write, worked out in
// memory against the file as it is now. The file is read once; its hash must
// be the one the model last saw; the result must differ and the file must
// still be the same object afterwards.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "features/recoverable_files/api/edit_plan.hpp"
#include "features/tools/agent_tools.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "features/workspace_files/api/read_bytes.hpp"

namespace native_agent_tools {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kWholeSide = 65'536;
constexpr std::size_t kContextLines = 20;
constexpr std::size_t kSideChars = 32'768;

std::string system_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The first `chars` Unicode characters of valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t chars) { return base::utf8::prefix(text, chars); }

std::size_t count_non_overlapping(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

}  // namespace

Result<std::string> apply(const Change& requested, std::string_view scope, std::string_view current) {
    if (auto* single = std::get_if<SingleExactReplace>(&requested)) {
        auto refuse = [](native_edit_plan::EditPlanError e) {
            return base::fail(std::string("edit plan: ") + native_edit_plan::to_string(e) +
                              " (old_text must appear exactly once; add surrounding lines to make it unique, or use "
                              "replace_all)");
        };
        auto plan = native_edit_plan::ExactEditPlan::prepare(scope, current, single->old_text, single->new_text);
        if (!plan) return refuse(plan.error());
        auto candidate = std::move(*plan).into_candidate(scope, current);
        if (!candidate) return refuse(candidate.error());
        return std::move(*candidate);
    }
    if (auto* all = std::get_if<ReplaceAll>(&requested)) {
        if (count_non_overlapping(current, all->old_text) == 0)
            return base::fail("old_text was not found; read the file again and copy the text exactly");
        std::string out;
        std::size_t start = 0;
        for (auto pos = current.find(all->old_text); pos != std::string_view::npos;
             pos = current.find(all->old_text, start)) {
            out.append(current.substr(start, pos - start));
            out.append(all->new_text);
            start = pos + all->old_text.size();
        }
        out.append(current.substr(start));
        return out;
    }
    return std::get<WholeFileRewrite>(requested).content;
}

Json describe(const Change& requested, std::string_view current) {
    if (auto* single = std::get_if<SingleExactReplace>(&requested)) {
        auto pos = current.find(single->old_text);
        return {{"kind", "single_exact_replace"},
                {"start_byte", pos == std::string_view::npos ? Json(nullptr) : Json(pos)},
                {"old_text", single->old_text},
                {"new_text", single->new_text}};
    }
    if (auto* all = std::get_if<ReplaceAll>(&requested)) {
        return {{"kind", "replace_all"},
                {"count", count_non_overlapping(current, all->old_text)},
                {"old_text", all->old_text},
                {"new_text", all->new_text}};
    }
    return {{"kind", "whole_file_rewrite"}};
}

std::pair<std::string, std::string> excerpt(std::string_view current, std::string_view next) {
    if (current.size() <= kWholeSide && next.size() <= kWholeSide) return {std::string(current), std::string(next)};
    auto a = split_lines(current);
    auto b = split_lines(next);
    const std::size_t smaller = std::min(a.size(), b.size());
    std::size_t prefix = 0;
    while (prefix < smaller && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < smaller && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    suffix = std::min(suffix, smaller - prefix);
    const std::size_t start = prefix < kContextLines ? 0 : prefix - kContextLines;
    auto side = [&](const std::vector<std::string_view>& lines) {
        const std::size_t n = lines.size();
        const std::size_t end = std::min(n, n - suffix + kContextLines);
        std::string joined;
        for (std::size_t i = start; i < end; ++i) joined.append(lines[i]);
        return "\xE2\x80\xA6 (from line " + std::to_string(start + 1) + ")\n" +
               std::string(first_chars(joined, kSideChars));
    };
    return {side(a), side(b)};
}

Result<std::pair<EditOp, Json>> change(const fs::path& root, std::string_view host_turn, const std::string& path,
                                       const Json& expected_sha256, const Change& requested) {
    if (!expected_sha256.is_string()) return base::fail("expected_sha256 must be a string");
    const std::string expected = expected_sha256.get<std::string>();
    if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos)
        return base::fail("expected_sha256 must be the sha256 a read of this file returned");
    const std::string& scope = path;

    const fs::path target = root / path;
    struct stat before{};
    if (::lstat(target.c_str(), &before) != 0) return base::fail(system_text(errno));
    if (!S_ISREG(before.st_mode)) return base::fail("edit requires a regular non-symlink file");

    std::string bytes;
    {
        auto session = native_read_bytes::ReadBytesSession::begin(host_turn, root.string(),
                                                                  base::mono_now() + std::chrono::seconds(30));
        if (!session) return base::fail("edit preview: " + session.error().to_string());
        const std::atomic<bool> never{false};
        auto read = session->read(host_turn, "native-edit-preview", path, never);
        if (!read) return base::fail("edit preview: " + read.error().to_string());
        bytes = std::move(*read);
    }
    if (sha256(bytes) != expected)
        return base::fail("edit version conflict: the file changed since it was read; read it again");
    if (!file_text::valid_utf8(bytes)) return base::fail("edit requires UTF-8");
    std::string next = TRY(apply(requested, scope, bytes));
    if (next.size() > kMaxReadFileBytes) return base::fail("edit result exceeds 700 KiB");
    if (next == bytes) return base::fail("the change leaves the file as it is");

    struct stat after{};
    if (::lstat(target.c_str(), &after) != 0) return base::fail(system_text(errno));
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
        return base::fail("edit file identity changed during preview");

    auto [original_side, replacement_side] = excerpt(bytes, next);
    Json approval = {{"tool", "edit"},
                     {"workspace", root.string()},
                     {"path", path},
                     {"expected_sha256", expected},
                     {"replacement_sha256", sha256(next)},
                     {"original", std::move(original_side)},
                     {"replacement", std::move(replacement_side)},
                     {"diff", describe(requested, bytes)},
                     {"backup", "The original is kept as a backup outside the project."}};
    EditOp op{path, std::move(bytes), std::move(next), static_cast<std::int64_t>(before.st_dev),
              static_cast<std::uint64_t>(before.st_ino)};
    return std::pair<EditOp, Json>{std::move(op), std::move(approval)};
}

}  // namespace native_agent_tools
