#include "features/children/api/child_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_child_links {

namespace {

constexpr std::size_t kMaxFile = 4096;
constexpr std::size_t kCapacity = 256;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool lower_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool uuid(std::string_view text) {
    auto canonical = base::canonical_uuid(text);
    return canonical && *canonical == text;
}

Result<std::optional<std::filesystem::path>> dir(const std::filesystem::path& root, bool create) {
    const auto folder = root / kFolder;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) {
        if (!create) return std::optional<std::filesystem::path>();
        if (::mkdir(folder.c_str(), 0700) != 0)
            return base::fail(std::string("Cannot create native child association directory"));
    }
    if (::lstat(folder.c_str(), &st) != 0) return base::fail(std::string("Cannot inspect child association directory"));
    if (!S_ISDIR(st.st_mode)) return base::fail(std::string("Unsafe child association directory"));
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
        return base::fail(std::string("Child association directory must be private"));
    return std::optional<std::filesystem::path>(folder);
}

Result<std::string> parent_hash(native_agent_core::NativeRun& run) {
    if (run.kind != native_agent_core::RunKind::main || !run.finished.load())
        return base::fail(std::string("Parent is not a completed main run"));
    nlohmann::json snapshot = TRY(run.status_snapshot());
    if (snapshot.value("status", nlohmann::json()) != "completed")
        return base::fail(std::string("Failed/cancelled parent is ineligible"));
    return file_text::sha256_hex(snapshot.dump());
}

Result<bool> already_claimed(const std::filesystem::path& root, std::string_view parent_id) {
    if (!uuid(parent_id)) return base::fail(std::string("Invalid host parent identifier"));
    auto folder = TRY(dir(root, false));
    if (!folder) return false;
    struct stat st{};
    const auto file = *folder / (std::string(parent_id) + ".json");
    if (::lstat(file.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return base::fail(std::string("Cannot verify prior child claim"));
}

Status publish(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
    if (bytes.size() > kMaxFile) return base::fail(std::string("Child association too large"));
    Fd dirfd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dirfd.fd < 0) return base::fail(std::string("Cannot pin association directory"));
    if (name.find('\0') != std::string_view::npos) return base::fail(std::string("Invalid association name"));
    const std::string file(name);
    Fd out{::openat(dirfd.fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        return base::fail(std::string("Child already claimed or association unavailable; no automatic retry"));
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(out.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(std::string("Child association outcome uncertain; preserved, do not retry"));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(out.fd) != 0)
        return base::fail(std::string("Child association outcome uncertain; preserved, do not retry"));
    if (::fsync(dirfd.fd) != 0)
        return base::fail(std::string("Child association durability uncertain; preserved, do not retry"));
    return base::ok();
}

Result<Link> reserve(const std::filesystem::path& root, std::string_view parent_id, std::string_view parent_hash,
                     std::string_view child_id) {
    if (!uuid(parent_id) || !uuid(child_id) || parent_id == child_id || !lower_hex64(parent_hash))
        return base::fail(std::string("Invalid host child association"));
    auto folder = TRY(dir(root, true));
    if (!folder) return base::fail(std::string("Association unavailable"));
    std::error_code ec;
    std::filesystem::directory_iterator it(*folder, ec), end;
    if (ec) return base::fail(std::string("Cannot inspect association capacity"));
    std::size_t count = 0;
    for (; it != end && count <= kCapacity; it.increment(ec)) {
        if (ec) return base::fail(std::string("Cannot inspect association capacity"));
        ++count;
    }
    if (count >= kCapacity) return base::fail(std::string("Association capacity reached; original files preserved"));
    Link link{std::string(parent_id), std::string(parent_hash), std::string(child_id),
              base::now_rfc3339_utc(), "main", 1};
    // Keys in the record's declared order.
    std::string text = "{\"parentId\":" + nlohmann::json(link.parentId).dump() +
                       ",\"parentHash\":" + nlohmann::json(link.parentHash).dump() +
                       ",\"childId\":" + nlohmann::json(link.childId).dump() +
                       ",\"createdAt\":" + nlohmann::json(link.createdAt).dump() + ",\"target\":\"main\",\"depth\":1}";
    TRY(publish(*folder, link.parentId + ".json", text));
    return link;
}

Status finish(const std::filesystem::path& root, const Link& link, std::string_view status) {
    if (!uuid(link.childId) || (status != "completed" && status != "failed" && status != "cancelled"))
        return base::fail(std::string("Invalid child terminal report"));
    auto folder = TRY(dir(root, false));
    if (!folder) return base::fail(std::string("Child association missing"));
    nlohmann::json marker{{"childId", link.childId},
                          {"parentId", link.parentId},
                          {"reportOnly", true},
                          {"status", std::string(status)}};
    return publish(*folder, link.childId + ".done.json", marker.dump());
}

}  // namespace native_child_links
