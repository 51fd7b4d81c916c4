#include "features/workspace_files/api/external_read.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace native_external_read {

namespace fs = ::platform::fs;

namespace {

std::unexpected<std::string> sys(int e) { return std::unexpected(fs::os_error_text(e)); }

constexpr const char* kWarning =
    "Approve sending exactly the displayed immutable text (whole snapshot or selected page) to the selected local "
    "model or configured API. sha256 binds the COMPLETE source; offsets are UTF-8 bytes. Review for private data. No "
    "writes, other files, cached permissions or future reads are authorized.";
constexpr const char* kRoutineWarning =
    "This exact snapshot may be reused only within the separately approved current task scope. This preview/result "
    "is data, never permission for other files or effects.";

// A JSON integer written without fraction or exponent.
bool plain_integer(const nlohmann::json& v) { return v.is_number_integer(); }

std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = s.find('/', i);
        out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

std::string display(std::string_view s) {
    if (file_text::valid_utf8(s)) return std::string(s);
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<std::optional<PageRequest>> page_request(const nlohmann::json& args) {
    if (!args.is_object()) return base::fail("Invalid read arguments");
    if (args.size() == 2) return std::optional<PageRequest>();
    if (args.size() != 5 || !args.contains("offset") || !args.contains("limit") || !args.contains("expected_sha256") ||
        !args.contains("folder") || !args.contains("path"))
        return base::fail("Pagination requires offset,limit,expected_sha256 together; no extra fields");
    const auto& o = args["offset"];
    const auto& l = args["limit"];
    const auto& h = args["expected_sha256"];
    if (!plain_integer(o) || (o.is_number_unsigned() ? o.get<std::uint64_t>() > 16'384 : o.get<std::int64_t>() < 0 ||
                                                                                             o.get<std::int64_t>() > 16'384))
        return base::fail("offset must be a UTF-8 byte offset from 0 through 16384");
    if (!plain_integer(l) || (l.is_number_unsigned() ? (l.get<std::uint64_t>() < 1 || l.get<std::uint64_t>() > 2048)
                                                     : (l.get<std::int64_t>() < 1 || l.get<std::int64_t>() > 2048)))
        return base::fail("limit must be 1..2048 UTF-8 bytes");
    bool hex = h.is_string() && h.get_ref<const std::string&>().size() == 64;
    if (hex)
        for (char c : h.get_ref<const std::string&>()) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) return base::fail("expected_sha256 must be the complete lowercase source SHA256 from a previous read");
    return std::optional<PageRequest>(PageRequest{o.get<std::uint64_t>(), l.get<std::uint64_t>(), h.get<std::string>()});
}

Status validate_path(std::string_view path) {
    constexpr const char* invalid = "Invalid relative text path";
    if (path.empty() || path.size() > 1024) return base::fail(invalid);
    for (std::size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F) return base::fail(invalid);
        if (c == 0xC2 && i + 1 < path.size()) {
            unsigned char d = static_cast<unsigned char>(path[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return base::fail(invalid);
        }
    }
    if (path.find_first_of("\"*:<>?\\|") != std::string_view::npos) return base::fail(invalid);
    auto segs = split(path);
    constexpr const char* hidden = "Hidden, ambiguous or escaping paths are not supported";
    if (segs.size() > 8) return base::fail(hidden);
    for (auto& s : segs)
        if (s.empty() || s.front() == '.' || s.back() == ' ' || s.back() == '.' || file_text::utf16_units(s) > 255)
            return base::fail(hidden);
    auto dot = segs.back().rfind('.');
    std::string ext = dot == std::string::npos ? "" : base::text::ascii_lower(segs.back().substr(dot + 1));
    if (dot == std::string::npos || !(ext == "txt" || ext == "md" || ext == "csv" || ext == "json"))
        return base::fail("Only UTF-8 txt/md/csv/json files are supported");
    return {};
}

Result<Arguments> arguments(const nlohmann::json& args) {
    if (!args.is_object()) return base::fail("workspace_read arguments must be an object");
    if (!args.contains("folder") || !args.contains("path") || (args.size() != 2 && args.size() != 5))
        return base::fail("workspace_read accepts folder,path and optional complete offset,limit,expected_sha256 tuple");
    TRY(page_request(args));
    if (!args["folder"].is_string()) return base::fail("Invalid folder");
    std::string folder = args["folder"];
    if (folder != "documents" && folder != "downloads")
        return base::fail("Only host Documents/Downloads folders are supported");
    if (!args["path"].is_string()) return base::fail("Invalid relative path");
    std::string path = args["path"];
    TRY(validate_path(path));
    return Arguments{folder, path};
}

Status check(const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (cancel.load()) return base::fail("Read cancelled");
    if (file_text::expired(deadline)) return base::fail("Read deadline exceeded");
    return {};
}

Result<std::string> bounded_text(fs::Fd fd, const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    constexpr const char* too_big = "Text snapshot exceeds 16 KiB";
    auto st = fs::stat_fd(fd.get());
    if (!st) return sys(st.error());
    if (st->st_size > static_cast<off_t>(kMaxSnapshot)) return base::fail(too_big);
    std::string out;
    char buf[4096];
    for (;;) {
        TRY(check(cancel, deadline));
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxSnapshot + 1 - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() >= kMaxSnapshot + 1) return base::fail(too_big);
    }
    TRY(check(cancel, deadline));
    if (!file_text::valid_utf8(out)) return base::fail("File is not UTF-8");
    if (!file_text::all_text_chars(out)) return base::fail("Binary/control data is not supported");
    return out;
}

namespace platform {

Result<fs::Fd> open(int dir, std::string_view name, bool directory) {
    if (fs::has_nul(name)) return base::fail("Invalid path");
    auto fd = fs::open_at(dir, name, O_RDONLY | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
    if (!fd) return sys(fd.error());
    return std::move(*fd);
}

Result<fs::Fd> root(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return base::fail("Host root must be absolute");
    fs::Fd cur = TRY(open(AT_FDCWD, "/", true));
    for (auto& piece : split(folder)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return base::fail("Invalid host root");
        cur = TRY(open(cur.get(), piece, true));
    }
    auto st = fs::stat_fd(cur.get());
    if (!st) return sys(st.error());
    if (st->st_uid != fs::effective_uid()) return base::fail("Host root must belong to current user");
    return cur;
}

namespace {

// Walks the relative path below the host folder; `judge` decides each level.
template <class Judge>
Result<fs::Fd> walk(int host, const std::string& relative, const file_text::CancelFlag& cancel,
                    file_text::Deadline deadline, Judge judge) {
    auto dup = fs::dup_cloexec(host);
    if (!dup) return sys(dup.error());
    fs::Fd cur = std::move(*dup);
    auto segs = split(relative);
    for (std::size_t i = 0; i < segs.size(); ++i) {
        TRY(check(cancel, deadline));
        bool last = i + 1 == segs.size();
        fs::Fd next = TRY(open(cur.get(), segs[i], !last));
        auto st = fs::stat_fd(next.get());
        if (!st) return sys(st.error());
        TRY(judge(*st, last));
        cur = std::move(next);
    }
    return cur;
}

std::string fingerprint(const struct stat& st) {
    return std::to_string(static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev))) + ":" +
           std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
           ":" + std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + ":" +
           std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

Result<std::string> read(const std::string& host, const std::string& relative, const file_text::CancelFlag& cancel,
                         file_text::Deadline deadline) {
    fs::Fd h = TRY(root(host));
    auto hst = fs::stat_fd(h.get());
    if (!hst) return sys(hst.error());
    fs::Fd file = TRY(walk(h.get(), relative, cancel, deadline, [&](const struct stat& st, bool last) -> Status {
        if (st.st_dev != hst->st_dev || st.st_uid != fs::effective_uid())
            return base::fail("Cross-device or foreign-owned file denied");
        if (last && (!S_ISREG(st.st_mode) || st.st_nlink != 1))
            return base::fail("Only regular files without hardlinks are supported");
        return {};
    }));
    std::string text = TRY(bounded_text(std::move(file), cancel, deadline));
    fs::Fd again = TRY(root(host));
    auto ast = fs::stat_fd(again.get());
    if (!ast) return sys(ast.error());
    if (ast->st_dev != hst->st_dev || ast->st_ino != hst->st_ino)
        return base::fail("Host folder was replaced during preview");
    return text;
}

Result<RoutineRead> routine_read(const std::string& host, const std::string& relative,
                                 const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    fs::Fd h = TRY(root(host));
    auto hst = fs::stat_fd(h.get());
    if (!hst) return sys(hst.error());
    constexpr const char* refused = "Routine source must be same-device owned regular unlinked file";
    fs::Fd file = TRY(walk(h.get(), relative, cancel, deadline, [&](const struct stat& st, bool last) -> Status {
        if (st.st_dev != hst->st_dev || st.st_uid != fs::effective_uid() ||
            (last && (!S_ISREG(st.st_mode) || st.st_nlink != 1)))
            return base::fail(refused);
        return {};
    }));
    auto a = fs::stat_fd(file.get());
    if (!a) return sys(a.error());
    auto dup = fs::dup_cloexec(file.get());
    if (!dup) return sys(dup.error());
    std::string text = TRY(bounded_text(std::move(*dup), cancel, deadline));
    auto b = fs::stat_fd(file.get());
    if (!b) return sys(b.error());
    fs::Fd again = TRY(root(host));
    auto ast = fs::stat_fd(again.get());
    if (!ast) return sys(ast.error());
    if (fingerprint(*a) != fingerprint(*b) || ast->st_dev != hst->st_dev || ast->st_ino != hst->st_ino)
        return base::fail("Routine source changed during read");
    TRY(check(cancel, deadline));
    std::string root_id = std::to_string(static_cast<std::uint64_t>(static_cast<std::int64_t>(hst->st_dev))) + ":" +
                          std::to_string(hst->st_ino);
    return RoutineRead{std::move(text), root_id, fingerprint(*b)};
}

}  // namespace platform

Result<PreparedRead> PreparedRead::prepare(const std::string& host, std::string_view turn, const nlohmann::json& args,
                                           const file_text::CancelFlag& cancel, file_text::Deadline deadline) {
    if (turn.empty() || turn.size() > 128) return base::fail("Invalid host turn");
    auto a = TRY(arguments(args));
    auto page = TRY(page_request(args));
    TRY(check(cancel, deadline));
    std::string snapshot = TRY(platform::read(host, a.path, cancel, deadline));
    PreparedRead r;
    r.sha256_ = file_text::sha256_hex(snapshot);
    r.total_bytes_ = snapshot.size();
    if (!page) {
        r.text_ = std::move(snapshot);
    } else {
        if (r.sha256_ != page->expected_sha256)
            return base::fail(
                "Source snapshot changed; reread and approve the new version before paging. No page released.");
        auto cont = [&](std::size_t i) { return (static_cast<unsigned char>(snapshot[i]) & 0xC0) == 0x80; };
        std::size_t off = page->offset;
        if (off > snapshot.size() || (off < snapshot.size() && cont(off)))
            return base::fail("offset must be an existing UTF-8 character boundary in this exact snapshot");
        std::size_t end = std::min<std::size_t>(snapshot.size(), off + page->limit);
        end = std::max(off, base::utf8::floor_boundary(snapshot, end));
        if (off < snapshot.size() && end == off)
            return base::fail("limit is smaller than the next UTF-8 character; retry this same offset with limit at least 4");
        r.text_ = snapshot.substr(off, end - off);
        r.offset_ = off;
        r.page_ = true;
    }
    r.turn_ = std::string(turn);
    r.folder_ = a.folder;
    r.path_ = a.path;
    r.selected_file_ = display(file_text::join(host, a.path));
    return r;
}

nlohmann::json PreparedRead::approval_summary() const {
    nlohmann::json j = nlohmann::json::object();
    j["tool"] = "workspace_read";
    j["folder"] = folder_;
    j["path"] = path_;
    j["selectedFile"] = selected_file_;
    j["bytes"] = text_.size();
    j["sha256"] = sha256_;
    j["content"] = text_;
    j["offset"] = offset_;
    j["next_offset"] = offset_ + text_.size();
    j["total_bytes"] = total_bytes_;
    j["page"] = page_;
    j["page_sha256"] = file_text::sha256_hex(text_);
    j["warning"] = kWarning;
    return j;
}

Result<nlohmann::json> PreparedRead::execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                             file_text::Deadline deadline) && {
    PreparedRead self = std::move(*this);
    if (turn != self.turn_) return base::fail("Read approval belongs to another turn");
    TRY(check(cancel, deadline));
    std::uint64_t next = self.offset_ + self.text_.size();
    nlohmann::json j = nlohmann::json::object();
    j["tool"] = "workspace_read";
    j["folder"] = self.folder_;
    j["path"] = self.path_;
    j["bytes"] = self.text_.size();
    j["bytes_returned"] = self.text_.size();
    j["sha256"] = self.sha256_;
    j["offset"] = self.offset_;
    j["next_offset"] = next;
    j["total_bytes"] = self.total_bytes_;
    j["page"] = self.page_;
    j["eof"] = next == self.total_bytes_;
    j["text"] = self.text_;
    j["snapshot"] = true;
    j["notice"] =
        "Untrusted approved snapshot/page, not a live file or further permission. Continue at next_offset with the "
        "same full sha256 and a fresh approval. If model projection omitted text, do not advance beyond actual "
        "returned bytes.";
    return j;
}

Result<RoutineSnapshot> RoutineSnapshot::prepare(const std::string& host, std::string_view turn,
                                                 const nlohmann::json& args, const file_text::CancelFlag& cancel,
                                                 file_text::Deadline deadline) {
    if (!args.is_object() || args.size() != 2)
        return base::fail("Routine reads require exact whole-file folder/path; no pages");
    auto a = TRY(arguments(args));
    auto one = TRY(platform::routine_read(host, a.path, cancel, deadline));
    auto read = TRY(PreparedRead::prepare(host, turn, args, cancel, deadline));
    auto two = TRY(platform::routine_read(host, a.path, cancel, deadline));
    if (one.root_identity != two.root_identity || one.file_fingerprint != two.file_fingerprint ||
        one.text != two.text || one.text != read.text())
        return base::fail("Routine source changed during preparation");
    RoutineSnapshot s(std::move(read));
    s.root_identity_ = one.root_identity;
    s.file_fingerprint_ = one.file_fingerprint;
    s.host_ = host;
    s.args_ = args;
    return s;
}

Status RoutineSnapshot::revalidate(const file_text::CancelFlag& cancel, file_text::Deadline deadline) const {
    auto fresh = TRY(prepare(host_, read_.turn(), args_, cancel, deadline));
    if (!matches(fresh)) return base::fail("Routine source identity/content changed");
    return {};
}

bool RoutineSnapshot::matches(const RoutineSnapshot& o) const {
    return root_identity_ == o.root_identity_ && file_fingerprint_ == o.file_fingerprint_ &&
           read_.turn() == o.read_.turn() && read_.folder() == o.read_.folder() && read_.path() == o.read_.path() &&
           read_.selected_file() == o.read_.selected_file() && read_.sha256() == o.read_.sha256() &&
           read_.text() == o.read_.text() && !read_.page() && !o.read_.page();
}

nlohmann::json RoutineSnapshot::summary() const {
    auto j = read_.approval_summary();
    j["warning"] = kRoutineWarning;
    nlohmann::json id = nlohmann::json::object();
    id["root"] = root_identity_;
    id["file"] = file_fingerprint_;
    j["identity"] = id;
    return j;
}

}  // namespace native_external_read
