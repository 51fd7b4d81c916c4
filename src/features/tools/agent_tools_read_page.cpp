// Read pages: whole lines only, never a silent cut. Every page carries the
// hash of the whole file so that a continuation proves the file is unchanged.

#include "features/tools/agent_tools.hpp"

namespace native_agent_tools {
namespace {

constexpr std::uint64_t kUnpagedWholeFile = 65'536;
constexpr std::uint64_t kUnpagedLines = 200;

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

}  // namespace

std::uint64_t encoded_size(std::string_view text) {
    std::uint64_t size = 2;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') size += 2;
        else if (c < 0x20) size += 6;
        else size += 1;
    }
    return size;
}

Result<Json> ReadPage::result(std::string_view path_text, std::string_view text) const {
    const std::string hash = sha256(text);
    if (expected_sha256 && *expected_sha256 != hash)
        return base::fail("read version conflict: file changed; restart at offset 1 without reusing prior pages");
    const auto lines = split_lines(text);
    const std::uint64_t total = lines.size();
    if (offset > total + 1) return base::fail("read offset is beyond end of file");

    std::uint64_t line_limit = limit;
    std::optional<std::uint64_t> bound = page_budget;
    if (!paged && text.size() > kUnpagedWholeFile) {
        line_limit = kUnpagedLines;
        bound = kUnpagedWholeFile;
    }

    std::string page;
    std::uint64_t taken = 0;
    const std::uint64_t first = offset - 1;
    if (line_limit > 0 && first < total) {
        std::uint64_t running = encoded_size(lines[first]);
        if (bound && running > *bound)
            return base::fail(
                "A single line exceeds the host encoded page bound; line pagination cannot split it. No text was "
                "silently truncated.");
        page.append(lines[first]);
        taken = 1;
        while (taken < line_limit && first + taken < total) {
            std::string_view line = lines[first + taken];
            running += encoded_size(line) - 2;
            if (bound && running > *bound) break;
            page.append(line);
            ++taken;
        }
    }
    const bool more = first + taken < total;
    return Json{{"tool", "read"},
                {"path", std::string(path_text)},
                {"sha256", hash},
                {"text", std::move(page)},
                {"offset", offset},
                {"lines_returned", taken},
                {"next_offset", more ? Json(offset + taken) : Json(nullptr)},
                {"truncated", more},
                {"total_lines", total}};
}

}  // namespace native_agent_tools
