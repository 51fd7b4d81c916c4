// The named-session store: a private flat folder of write-once files, read
// through a pinned, bounded reader, and the run claims that bracket every run
// of a session. Nothing is ever rewritten, repaired or removed here.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/rfc3339.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "features/sessions/api/named_sessions.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_named_sessions {

namespace {

constexpr std::size_t kMaxFile = 4096;
constexpr std::size_t kMaxEntries = 4096;
constexpr std::uint8_t kMaxRuns = 32;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Status fail(const char* message) { return base::fail(std::string(message)); }

bool control_free(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return false;
        }
        ++i;
    }
    return true;
}

bool text_field(std::string_view text, std::size_t limit) {
    return text.size() <= limit && !base::text::trim(text).empty() && control_free(text);
}

Result<int> pin(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::fail(std::string("Cannot pin session directory"));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return base::fail(std::string("Cannot inspect pinned session directory"));
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        ::close(fd);
        return base::fail(std::string("Unsafe pinned session directory"));
    }
    return fd;
}

template <class T>
Result<T> parse(std::string_view bytes) {
    return base::json::from_text<T>(bytes, base::json::kRequest);
}

std::string encode_claim(const Record& r) { return base::json::to_compact(r); }

struct Fingerprint {
    std::string stream{"native-session-fingerprint-v1", 29};
    Fingerprint() { stream.push_back('\0'); }
    void length(std::uint64_t n) {
        for (int shift = 56; shift >= 0; shift -= 8) stream.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    void add(std::string_view name, std::string_view bytes) {
        stream.append(name);
        length(bytes.size());
        stream.append(bytes);
    }
};

}  // namespace

bool uuid(std::string_view text) {
    auto c = base::canonical_uuid(text);
    return c && *c == text;
}

bool hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string digest(std::string_view bytes) { return file_text::sha256_hex(bytes); }

bool valid(const Session& s) {
    if (s.version != 1 || !uuid(s.id) || !text_field(s.label, 80) || !text_field(s.model, 256) ||
        !hex(s.providerBinding) || s.createdAt.size() > 64)
        return false;
    return base::parse_rfc3339_with_offset(s.createdAt).has_value();
}

std::string filename(std::string_view session_id, std::uint8_t sequence, std::string_view kind) {
    return std::string(session_id) + "." + std::to_string(sequence) + "." + std::string(kind) + ".json";
}

bool epoch_mismatch(const std::vector<std::string>& run_ids, const epoch::Epoch& e) {
    if (!e.valid()) return true;
    std::vector<std::string> all = e.excluded;
    all.insert(all.end(), e.included.begin(), e.included.end());
    return all != run_ids;
}

Result<std::optional<std::filesystem::path>> dir(const std::filesystem::path& base, bool create) {
    const auto folder = base / kFolder;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return base::fail(std::string("Cannot inspect named-session directory"));
        if (!create) return std::optional<std::filesystem::path>();
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return base::fail(std::string("Cannot create named-session directory"));
    }
    if (::lstat(folder.c_str(), &st) != 0) return base::fail(std::string("Named-session directory missing"));
    if (!S_ISDIR(st.st_mode)) return base::fail(std::string("Unsafe named-session directory"));
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
        return base::fail(std::string("Named-session directory is not private"));
    return std::optional<std::filesystem::path>(folder);
}

Result<std::string> read(const std::filesystem::path& folder, std::string_view name) {
    Fd dirfd(TRY(pin(folder)));
    if (name.find('\0') != std::string_view::npos) return base::fail(std::string("Invalid filename"));
    const std::string file(name);
    Fd fd(::openat(dirfd.fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return base::fail(std::string("Session record unavailable or unsafe"));
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return base::fail(std::string("Cannot inspect session record"));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > static_cast<off_t>(kMaxFile) ||
        (st.st_mode & 0077) != 0 || st.st_uid != ::geteuid())
        return base::fail(std::string("Session record is not bounded private regular data"));
    std::string out(kMaxFile + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd.fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(std::string("Session read failed"));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxFile) return base::fail(std::string("Session record grew beyond limit"));
    out.resize(got);
    return out;
}

Status publish(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
    if (bytes.size() > kMaxFile) return fail("Session record too large");
    Fd dirfd(TRY(pin(folder)));
    if (name.find('\0') != std::string_view::npos) return fail("Invalid filename");
    const std::string file(name);
    Fd fd(::openat(dirfd.fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return fail("Session slot exists or unavailable; no retry");
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Session write outcome uncertain; preserve all records, no retry");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.fd) != 0) return fail("Session write outcome uncertain; preserve all records, no retry");
    if (::fsync(dirfd.fd) != 0) return fail("Session directory sync uncertain; no retry");
    return base::ok();
}

Result<std::set<std::string>> entries(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return base::fail(std::string("Cannot inspect session store"));
    std::set<std::string> names;
    for (; it != end; it.increment(ec)) {
        if (ec) return base::fail(std::string("Cannot inspect store entry"));
        if (names.size() == kMaxEntries) return base::fail(std::string("Session store capacity exceeded; preserved"));
        std::string name = it->path().filename().string();
        if (!base::utf8::valid(name)) return base::fail(std::string("Non-UTF8 session store filename"));
        names.insert(std::move(name));
    }
    return names;
}

Result<Session> create(const std::filesystem::path& base, std::string label, std::string model,
                       std::string provider_binding) {
    Session s{1, base::uuid_v4(), std::move(label), std::move(model), std::move(provider_binding),
              base::now_rfc3339_utc()};
    if (!valid(s)) return base::fail(std::string("Invalid session label/model/provider fingerprint"));
    auto folder = TRY(dir(base, true));
    if (!folder) return base::fail(std::string("Missing store"));
    auto names = TRY(entries(*folder));
    std::size_t sessions = 0;
    for (const auto& n : names)
        if (n.size() == 41 && n.ends_with(".json") && uuid(std::string_view(n).substr(0, 36))) ++sessions;
    if (names.size() > 4095 || sessions >= 32)
        return base::fail(std::string("Session capacity reached; preserve old sessions"));
    TRY(publish(*folder, s.id + ".json", base::json::to_compact(s)));
    return s;
}

Result<Snapshot> load(const std::filesystem::path& base, std::string_view session_id) {
    if (!uuid(session_id)) return base::fail(std::string("Invalid session ID"));
    auto folder = TRY(dir(base, false));
    if (!folder) return base::fail(std::string("Session store missing"));
    const auto names = TRY(entries(*folder));
    const std::string id(session_id);
    const std::string descriptor_bytes = TRY(read(*folder, id + ".json"));
    auto session = parse<Session>(descriptor_bytes);
    if (!session) return base::fail(std::string("Malformed session descriptor"));
    if (!valid(*session) || session->id != id) return base::fail(std::string("Session descriptor mismatch"));

    Fingerprint fp;
    fp.length(descriptor_bytes.size());
    fp.stream.append(descriptor_bytes);
    Snapshot snap;
    snap.session = std::move(*session);
    snap.status = "new";
    std::set<std::string> seen;
    bool gap = false;
    for (std::uint8_t n = 0; n < kMaxRuns; ++n) {
        const std::string claim_name = filename(id, n, "claim");
        const std::string done_name = filename(id, n, "done");
        const bool has_claim = names.count(claim_name) > 0;
        const bool has_done = names.count(done_name) > 0;
        if (!has_claim && !has_done) {
            gap = true;
            continue;
        }
        if (!has_claim) {
            snap.status = "orphan_terminal";
            snap.blocked = true;
            gap = true;
            continue;
        }
        const std::string claim_bytes = TRY(read(*folder, claim_name));
        fp.add(claim_name, claim_bytes);
        auto claim = parse<Record>(claim_bytes);
        if (!claim) return base::fail(std::string("Malformed session claim; blocked"));
        if (claim->sessionId != id || claim->sequence != n || claim->previousRun != snap.previousRun ||
            !uuid(claim->runId) || !hex(claim->contextHash) || seen.count(claim->runId) ||
            (claim->epoch && epoch_mismatch(snap.runIds, *claim->epoch)))
            return base::fail(std::string("Session claim chain invalid; blocked"));
        snap.runIds.push_back(claim->runId);
        seen.insert(claim->runId);
        snap.previousRun = claim->runId;
        if (!has_done) {
            snap.status = "uncertain_or_running";
            snap.sequence = static_cast<std::uint8_t>(n + 1);
            snap.blocked = true;
            continue;
        }
        const std::string done_bytes = TRY(read(*folder, done_name));
        fp.add(done_name, done_bytes);
        auto done = parse<Terminal>(done_bytes);
        if (!done) return base::fail(std::string("Malformed session terminal; blocked"));
        if (done->sessionId != id || done->sequence != n || done->runId != claim->runId ||
            (done->status != "failed" && done->status != "completed" && done->status != "cancelled"))
            return base::fail(std::string("Session terminal mismatch; blocked"));
        snap.status = done->status;
        snap.sequence = static_cast<std::uint8_t>(n + 1);
        if (done->status != "completed" || gap) snap.blocked = true;
    }
    // Stray records of this session.
    const std::string prefix = id + ".";
    for (const auto& name : names) {
        if (!name.starts_with(prefix) || name == id + ".json") continue;
        bool known = false;
        for (std::uint8_t n = 0; n < kMaxRuns && !known; ++n)
            known = name == filename(id, n, "claim") || name == filename(id, n, "done");
        if (!known) {
            snap.status = "unsupported_record";
            snap.blocked = true;
        }
    }
    if (snap.blocked) {
        if (snap.status == "completed") snap.status = "uncertain_chain";
    } else if (snap.sequence >= kMaxRuns) {
        snap.status = "capacity_reached";
        snap.blocked = true;
    }
    snap.fingerprint = digest(fp.stream);
    return snap;
}

Result<Claim> reserve_epoch(const std::filesystem::path& base, std::string_view session_id,
                            std::string_view expected_fingerprint, std::string_view run_id,
                            std::string_view context_hash, std::optional<epoch::Epoch> e) {
    if (!hex(expected_fingerprint) || !hex(context_hash) || !uuid(run_id))
        return base::fail(std::string("Invalid reservation input"));
    const Snapshot first = TRY(load(base, session_id));
    if (first.blocked || first.fingerprint != expected_fingerprint)
        return base::fail(std::string("Session changed, pending, failed or full; no automatic retry"));
    auto folder = TRY(dir(base, false));
    if (!folder) return base::fail(std::string("Missing store"));
    const std::string id(session_id);
    const std::string descriptor = TRY(read(*folder, id + ".json"));
    const Snapshot second = TRY(load(base, session_id));
    if (second.blocked || second.fingerprint != expected_fingerprint)
        return base::fail(std::string("Session head changed before claim"));
    if (e && epoch_mismatch(first.runIds, *e)) return base::fail(std::string("Context epoch source chain changed"));

    Record record{id, first.sequence, first.previousRun, std::string(run_id), std::string(context_hash), std::move(e)};
    if (first.previousRun && *first.previousRun == run_id) return base::fail(std::string("Run ID reused"));
    for (std::uint8_t n = 0; n < first.sequence; ++n) {
        const std::string bytes = TRY(read(*folder, filename(id, n, "claim")));
        auto prior = parse<Record>(bytes);
        if (!prior) return base::fail(std::string("Malformed prior claim"));
        if (prior->runId == run_id) return base::fail(std::string("Run ID reused"));
    }
    const std::string encoded = encode_claim(record);
    Claim claim{record.sessionId, record.sequence, record.previousRun, record.runId, record.contextHash,
                record.epoch,     digest(descriptor), digest(encoded), std::string()};
    TRY(publish(*folder, filename(id, record.sequence, "claim"), encoded));
    const Snapshot third = TRY(load(base, session_id));
    if (third.sequence != record.sequence + 1 || third.previousRun != record.runId ||
        third.status != "uncertain_or_running")
        return base::fail(std::string("Reserved session changed; preserved, no retry"));
    claim.fingerprint = third.fingerprint;
    TRY(verify_claim(base, claim));
    return claim;
}

Status verify_claim(const std::filesystem::path& base, const Claim& claim) {
    if (!uuid(claim.sessionId) || !uuid(claim.runId) || claim.sequence >= kMaxRuns || !hex(claim.contextHash))
        return fail("Invalid host claim");
    auto folder = TRY(dir(base, false));
    if (!folder) return fail("Missing store");
    const std::string descriptor = TRY(read(*folder, claim.sessionId + ".json"));
    if (digest(descriptor) != claim.descriptorDigest) return fail("Claim or descriptor changed; do not execute");
    const std::string claim_name = filename(claim.sessionId, claim.sequence, "claim");
    const std::string bytes = TRY(read(*folder, claim_name));
    if (digest(bytes) != claim.recordDigest) return fail("Claim or descriptor changed; do not execute");
    const std::string again = TRY(read(*folder, claim_name));
    auto record = parse<Record>(again);
    if (!record) return fail("Invalid claimed record");
    if (record->sessionId != claim.sessionId || record->sequence != claim.sequence ||
        record->previousRun != claim.previousRun || record->runId != claim.runId ||
        record->contextHash != claim.contextHash || record->epoch != claim.epoch)
        return fail("Host claim fields changed");
    const Snapshot snap = TRY(load(base, claim.sessionId));
    if (snap.fingerprint != claim.fingerprint || snap.sequence != claim.sequence + 1 ||
        snap.previousRun != claim.runId)
        return fail("Session chain changed after reservation; do not execute");
    const auto names = TRY(entries(*folder));
    if (names.count(filename(claim.sessionId, claim.sequence, "done")))
        return fail("Claim already has a terminal; do not execute twice");
    return base::ok();
}

Status finish(const std::filesystem::path& base, const Claim& claim, std::string_view status) {
    if (status != "failed" && status != "completed" && status != "cancelled") return fail("Invalid terminal status");
    TRY(verify_claim(base, claim));
    auto folder = TRY(dir(base, false));
    if (!folder) return fail("Missing store");
    Terminal done{claim.sessionId, claim.sequence, claim.runId, std::string(status)};
    return publish(*folder, filename(claim.sessionId, claim.sequence, "done"), base::json::to_compact(done));
}

}  // namespace native_named_sessions
