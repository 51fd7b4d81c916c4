#include "features/recoverable_files/replace_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "features/recoverable_files/api/object_checks.hpp"
#include "base/text.hpp"

namespace native_replace_recovery {

namespace fs = ::platform::fs;
namespace oc = recoverable_files::object_checks;

namespace {

constexpr const char* kExpired = "Recovery inspection deadline expired";

bool char_rules_ok(std::string_view s) {
    if (s.empty() || s.size() > 1024) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return false;
        }
        if (std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

std::vector<std::string> split_keep(std::string_view s) {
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

bool bad_piece(const std::string& p) { return p.empty() || p.back() == ' ' || p.back() == '.' || p.size() > 255; }

// Path components with repeated "/" and "." dropped; ".." kept as is.
// The root of an absolute path is a component of its own, so a relative
// path never names the same file as an absolute one.
std::vector<std::string> normal_components(std::string_view path) {
    std::vector<std::string> out;
    if (path.starts_with('/')) out.emplace_back("/");
    for (auto& p : split_keep(path))
        if (!p.empty() && p != ".") out.push_back(p);
    return out;
}

}  // namespace

Result<std::vector<std::string>> selection(std::string_view operation) {
    if (!char_rules_ok(operation)) return base::fail("Invalid recovery selection");
    auto pieces = split_keep(operation);
    if (pieces.size() > 8) return base::fail("Invalid recovery path components");
    for (auto& p : pieces)
        if (bad_piece(p)) return base::fail("Invalid recovery path components");
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        if (pieces[i].front() == '.') return base::fail("Hidden or escaping recovery parent denied");
    const std::string& last = pieces.back();
    constexpr std::string_view prefix = ".tavlinor-replace-";
    if (!last.starts_with(prefix)) return base::fail("Select one preserved replacement directory");
    if (!file_text::is_canonical_uuid(std::string_view(last).substr(prefix.size())))
        return base::fail("Invalid recovery operation identifier");
    return pieces;
}

Result<nlohmann::json> inspect(const std::string& host, const std::string& folder, const std::string& operation,
                               const std::string& target, file_text::Deadline deadline) {
    if (folder != "documents" && folder != "downloads") return base::fail("Only Documents or Downloads may be inspected");
    auto op = TRY(selection(operation));
    if (!char_rules_ok(target)) return base::fail("Invalid explicit recovery target");
    auto tp = split_keep(target);
    if (tp.size() > 8) return base::fail("Invalid explicit target components");
    for (auto& p : tp)
        if (bad_piece(p) || p.front() == '.') return base::fail("Invalid explicit target components");
    std::vector<std::string> op_parents(op.begin(), op.end() - 1), t_parents(tp.begin(), tp.end() - 1);
    const std::string& name = tp.back();
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base::text::ascii_lower(name.substr(dot + 1));
    if (op_parents != t_parents || dot == std::string::npos ||
        !(ext == "md" || ext == "json" || ext == "txt" || ext == "csv"))
        return base::fail("Recovery target must be one explicit text filename beside this operation directory");
    return platform::inspect(host, folder, operation, op, name, deadline);
}

namespace platform {

Status check(file_text::Deadline deadline) {
    if (file_text::expired(deadline)) return base::fail(kExpired);
    return {};
}

Status owned_dir(int fd, bool device_test, std::uint64_t expected_device) {
    auto st = TRY(oc::fstat(fd));
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != fs::effective_uid() ||
        (device_test && static_cast<std::uint64_t>(st.st_dev) != expected_device))
        return base::fail("Recovery directories must be user-owned, same-device and not group/world writable");
    return {};
}

Result<Chain> Chain::walk(const std::string& host, const std::vector<std::string>& components) {
    Chain c;
    Fd root = TRY(oc::walk_root(host));
    TRY(owned_dir(root.get(), false, 0));
    auto device = TRY(oc::identity(root.get())).device;
    c.descriptors.push_back(std::move(root));
    for (auto& comp : components) {
        Fd next = TRY(oc::open(c.descriptors.back().get(), comp, O_RDONLY | O_DIRECTORY));
        TRY(owned_dir(next.get(), true, device));
        c.descriptors.push_back(std::move(next));
    }
    for (auto& d : c.descriptors) c.identities.push_back(TRY(oc::identity(d.get())));
    return c;
}

ArtifactRead read(int folder, const std::string& name, std::uint64_t expected_device, file_text::Deadline deadline) {
    if (file_text::expired(deadline)) return Unavailable{kExpired};
    auto fd = fs::open_at(folder, name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error() == ENOENT) return Missing{};
        return Unavailable{fs::os_error_text(fd.error())};
    }
    auto a = fs::stat_fd(fd->get());
    if (!a) return Unavailable{fs::os_error_text(a.error())};
    if (!S_ISREG(a->st_mode) || a->st_nlink != 1 || static_cast<std::uint64_t>(a->st_dev) != expected_device ||
        a->st_uid != fs::effective_uid() || (a->st_mode & 022) != 0 || a->st_size > 16'384)
        return Unavailable{"Only bounded user-owned same-device regular single-link files may be inspected"};
    std::string out;
    char buf[4096];
    for (;;) {
        if (file_text::expired(deadline)) return Unavailable{kExpired};
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unavailable{fs::os_error_text(errno)};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() >= 16'385) return Unavailable{"Recovery file exceeds 16 KiB; nothing truncated"};
    }
    if (file_text::expired(deadline)) return Unavailable{kExpired};
    auto b = fs::stat_fd(fd->get());
    if (!b) return Unavailable{fs::os_error_text(b.error())};
    auto again = fs::open_at(folder, name, O_RDONLY | O_NONBLOCK);
    if (!again) return Unavailable{fs::os_error_text(again.error())};
    auto same = [](const struct stat& x, const struct stat& y) {
        return x.st_dev == y.st_dev && x.st_ino == y.st_ino && x.st_nlink == y.st_nlink && x.st_size == y.st_size &&
               x.st_mtim.tv_sec == y.st_mtim.tv_sec && x.st_mtim.tv_nsec == y.st_mtim.tv_nsec &&
               x.st_ctim.tv_sec == y.st_ctim.tv_sec && x.st_ctim.tv_nsec == y.st_ctim.tv_nsec &&
               x.st_mode == y.st_mode;
    };
    auto second = fs::identity(again->get());
    if (!second) return Unavailable{fs::os_error_text(second.error())};
    if (!same(*a, *b) || *second != fs::ObjectIdentity{expected_device, static_cast<std::uint64_t>(a->st_ino)})
        return Unavailable{"Recovery file changed during inspection"};
    return Observed{std::move(out)};
}

nlohmann::json observation(const ArtifactRead& r) {
    nlohmann::json j = nlohmann::json::object();
    if (auto* o = std::get_if<Observed>(&r)) {
        j["status"] = "observed";
        j["bytes"] = o->bytes.size();
        j["sha256"] = file_text::sha256_hex(o->bytes);
    } else if (std::holds_alternative<Missing>(r)) {
        j["status"] = "missing";
    } else {
        j["status"] = "unavailable";
        j["reason"] = std::get<Unavailable>(r).reason;
    }
    return j;
}

Result<nlohmann::json> inspect(const std::string& host, const std::string& folder, const std::string& operation,
                               const std::vector<std::string>& components, const std::string& target_name,
                               file_text::Deadline deadline) {
    TRY(check(deadline));
    auto chain = TRY(Chain::walk(host, components));
    std::uint64_t device = chain.identities.front().device;
    int op = chain.descriptors.back().get();
    int holder = chain.descriptors[chain.descriptors.size() - 2].get();
    auto snapshot = read(op, "original.snapshot", device, deadline);
    auto displaced = read(op, "replacement.stage", device, deadline);
    auto journal = read(op, "journal.jsonl", device, deadline);
    auto target = read(holder, target_name, device, deadline);
    auto target_obs = observation(target);
    target_obs["name"] = target_name;
    target_obs["source"] = "explicit_gui_selection";

    nlohmann::json phases = nlohmann::json::array();
    nlohmann::json matches = nullptr;
    std::string selected = host;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) selected = file_text::join(selected, components[i]);
    selected = file_text::join(selected, target_name);
    if (auto* o = std::get_if<Observed>(&journal); o && file_text::valid_utf8(o->bytes)) {
        std::vector<nlohmann::json> records;
        bool ok = true;
        std::string_view text = o->bytes;
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t j = text.find('\n', i);
            std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            auto v = nlohmann::json::parse(line, nullptr, false);
            if (v.is_discarded()) {
                ok = false;
                break;
            }
            records.push_back(std::move(v));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
        if (ok) {
            for (std::size_t k = 0; k < records.size() && k < 32; ++k) {
                auto& r = records[k];
                if (r.is_object() && r.contains("phase") && r["phase"].is_string() &&
                    r["phase"].get_ref<const std::string&>().size() <= 128)
                    phases.push_back(r["phase"]);
            }
            if (!records.empty()) {
                auto& first = records.front();
                matches = first.is_object() && first.contains("target") && first["target"].is_string() &&
                          normal_components(first["target"].get<std::string>()) == normal_components(selected);
            }
        }
    }
    TRY(check(deadline));
    {
        auto again = TRY(Chain::walk(host, components));
        if (again.identities != chain.identities)
            return base::fail("Recovery path changed during inspection; no snapshot is being reported");
    }
    std::string target_path;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) target_path += components[i] + "/";
    target_path += target_name;

    nlohmann::json report = nlohmann::json::object();
    report["atomicSnapshot"] = false;
    report["displaced"] = observation(displaced);
    report["folder"] = folder;
    report["journal"] = observation(journal);
    report["journalPhasesUntrusted"] = phases;
    report["journalTargetMatchesSelectionUntrusted"] = matches;
    report["operation"] = operation;
    report["readOnly"] = true;
    report["snapshot"] = observation(snapshot);
    report["target"] = target_obs;
    report["targetPath"] = target_path;
    report["warning"] = kWarning;
    return report;
}

}  // namespace platform
}  // namespace native_replace_recovery
