#include "core/vault/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace json_store {

namespace {

// "Cannot read {name}: {error}" and
// "{name} is damaged, so Tavlinor will not change it. A copy is kept at {copy}. ({error})".
constexpr std::string_view kCannotRead = "Cannot read ";
constexpr std::string_view kDamaged = " is damaged, so Tavlinor will not change it. A copy is kept at ";

// Splits a path into its named parts the way the stores have always named
// files: empty parts and "." inside the path are skipped, a leading "." is
// kept (it names the current folder, not a file).
std::vector<std::string_view> parts_of(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view part = s.substr(i, j - i);
        if (!part.empty() && !(part == "." && !(parts.empty() && i == 0))) parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

std::string_view raw_name(std::string_view s) {
    auto parts = parts_of(s);
    if (parts.empty() || parts.back() == "." || parts.back() == "..") return {};
    return parts.back();
}

}  // namespace

std::string file_name(const std::filesystem::path& path) {
    return base::utf8::lossy(raw_name(path.native()));
}

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    const std::string_view s = path.native();
    const std::string name = file_name(path) + std::string(suffix);
    const std::string_view raw = raw_name(s);
    if (raw.empty()) return path / name;
    // The folder is everything before the last named part.
    const std::size_t at = static_cast<std::size_t>(raw.data() - s.data());
    return std::filesystem::path(std::string(s.substr(0, at))) / name;
}

std::filesystem::path keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path copy = sibling(path, ".damaged");
    struct stat st {};
    if (::lstat(copy.c_str(), &st) == 0) return copy;  // the first damaged version stays
    // Exclusive create, never through a link: the copy must not land anywhere
    // but beside the store.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return copy;
    bool complete = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) complete = false;
    // A cut-off copy would pass for the kept version and block the real one.
    if (!complete) ::unlink(copy.c_str());
    return copy;
}

namespace detail {

Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
    auto bytes = base::read_file_if_exists(path);
    if (!bytes) return base::fail(std::string(kCannotRead) + file_name(path) + ": " + bytes.error());
    return std::move(*bytes);
}

std::string damaged(const std::filesystem::path& path, std::string_view bytes,
                    std::string_view parse_error) {
    const std::filesystem::path copy = keep_damaged_copy(path, bytes);
    return file_name(path) + std::string(kDamaged) + copy.string() + ". (" + std::string(parse_error) + ")";
}

}  // namespace detail

Status write(const std::filesystem::path& path, std::string_view bytes) {
    base::AtomicWriteOptions options;
    options.temp_name = file_name(path) + ".tmp";
    options.keep_temp_on_failure = true;
    return base::write_atomic(path, bytes, options);
}

}  // namespace json_store
