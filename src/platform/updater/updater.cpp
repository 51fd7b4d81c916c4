#include "platform/updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "platform/endpoints.hpp"
#include "platform/http/client.hpp"
#include "platform/updater/semver.hpp"

namespace platform::updater {
namespace fs = std::filesystem;
namespace endpoints = platform::endpoints;
namespace {

// The maker's update service and the public half of the signing key. The key
// is a placeholder until the project has its own signing key pair: packages
// signed with anything else are refused.
constexpr const char* kUpdateService = "https://updates.tavlinor.ai";
constexpr const char* kManifestPath = "/tavlinor/latest.json";
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBCg==";
constexpr const char* kPlatformKey = "linux-x86_64";


// Plain http is allowed only to this machine's loopback addresses.
Status check_address(const std::string& url) {
    if (url.starts_with("https://") || (url.starts_with("http://") && endpoints::is_loopback_url(url)))
        return base::ok();
    return base::fail("refusing the update address " + url + ": only https is allowed");
}

struct Transfer {
    std::string body;
    long status = 0;
    std::string reason;
};

// One GET through the shared client. Redirects are followed (to https only);
// a stalled server must not hold a download open forever.
Result<Transfer> get(const std::string& url, const DownloadObserver* observer, const std::atomic<bool>* cancel) {
    TRY(check_address(url));
    platform::http::Request req;
    req.url = url;
    req.follow_redirects = true;
    req.max_redirects = 5;
    req.connect_timeout = std::chrono::seconds(30);
    req.low_speed_bytes = 1;
    req.low_speed_time = std::chrono::seconds(120);
    req.user_agent = "tavlinor-updater";
    if (cancel) req.cancelled = [cancel] { return cancel->load(); };

    Transfer t;
    std::optional<std::uint64_t> total;
    platform::http::Handlers handlers;
    handlers.on_head = [&](const platform::http::Head& head) -> Status {
        if (head.content_length && *head.content_length > 0) total = head.content_length;
        return base::ok();
    };
    handlers.on_data = [&](std::string_view chunk) -> Status {
        t.body.append(chunk);
        if (observer && observer->on_chunk) observer->on_chunk(chunk.size(), total);
        return base::ok();
    };
    auto head = platform::http::perform(req, handlers);
    if (!head) {
        if (head.error().kind == platform::http::Failure::cancelled) return base::fail(kCancelled);
        if (head.error().message.empty()) return base::fail("could not start an HTTP request");
        return base::fail(head.error().message);
    }
    t.status = head->status;
    t.reason = head->reason;
    return t;
}

std::string status_text(const Transfer& t) {
    std::string s = std::to_string(t.status);
    if (!t.reason.empty()) s += " " + t.reason;
    return s;
}

Status sync_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) continue;
        int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::fail(base::os_error_text(errno));
        int rc = ::fsync(fd);
        int err = errno;
        ::close(fd);
        if (rc != 0) return base::fail(base::os_error_text(err));
    }
    if (ec) return base::fail(ec.message());
    for (const fs::path& dir : {root, root.parent_path()}) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return base::fail(base::os_error_text(errno));
        ::fsync(fd);
        ::close(fd);
    }
    return base::ok();
}

// Unpacks the package into `staging` and returns the bundle folder it holds.
Result<fs::path> unpack(std::string_view package, const fs::path& staging) {
    archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    auto finish = [&](Result<fs::path> r) {
        archive_read_free(in);
        archive_write_free(out);
        return r;
    };
    if (archive_read_open_memory(in, package.data(), package.size()) != ARCHIVE_OK)
        return finish(base::fail(std::string("the package is not a tar.gz archive: ") + archive_error_string(in)));
    std::string top;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(in, &entry)) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(entry);
        // Entries are placed under the staging folder, so absolute names are
        // refused here rather than by the extractor.
        if (name.starts_with('/')) return finish(base::fail("the package holds an absolute path: " + name));
        while (name.starts_with("./")) name.erase(0, 2);
        if (name.empty()) continue;
        std::string first = name.substr(0, name.find('/'));
        if (top.empty()) top = first;
        if (first != top || fs::path(top).extension() != ".app")
            return finish(base::fail("the package must hold exactly one folder named *.app"));
        std::string target = (staging / name).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            std::string l = link;
            if (l.starts_with('/')) return finish(base::fail("the package holds an absolute path: " + l));
            while (l.starts_with("./")) l.erase(0, 2);
            std::string hl = (staging / l).string();
            archive_entry_set_hardlink(entry, hl.c_str());
        }
        if (archive_write_header(out, entry) != ARCHIVE_OK)
            return finish(base::fail(std::string("could not unpack the package: ") + archive_error_string(out)));
        const void* buf;
        size_t size;
        la_int64_t offset;
        int r;
        while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK)
                return finish(base::fail(std::string("could not unpack the package: ") + archive_error_string(out)));
        }
        if (r != ARCHIVE_EOF)
            return finish(base::fail(std::string("could not unpack the package: ") + archive_error_string(in)));
        if (archive_write_finish_entry(out) != ARCHIVE_OK)
            return finish(base::fail(std::string("could not unpack the package: ") + archive_error_string(out)));
    }
    if (rc != ARCHIVE_EOF)
        return finish(base::fail(std::string("could not unpack the package: ") + archive_error_string(in)));
    if (top.empty()) return finish(base::fail("the package is empty"));
    return finish(staging / top);
}

}  // namespace

Result<Settings> configured_settings() {
    Settings s;
    std::string base = TRY(endpoints::base_url("updates", kUpdateService));
    s.endpoints.push_back(base + kManifestPath);
    const char* key = std::getenv("TAVLINOR_UPDATE_PUBKEY");
    s.pubkey = key && *key ? key : kPublicKey;
    return s;
}

Result<fs::path> bundle_of(const fs::path& path) {
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        if (p == p.parent_path()) break;
    }
    return base::fail(kNotInBundle);
}

Result<Updater> Updater::build(const Settings& settings, std::string current_version) {
    if (settings.endpoints.empty()) return base::fail("the updater has no manifest address");
    Updater u;
    u.manifest_url_ = settings.endpoints.front();
    TRY(check_address(u.manifest_url_));
    u.key_ = TRY_MAP(minisign::parse_public_key_base64(settings.pubkey),
                     [](std::string e) { return "the updater's public key is invalid: " + e; });
    TRY_MAP(semver::parse(current_version), [](std::string e) { return "the running version is invalid: " + e; });
    u.current_version_ = std::move(current_version);
    return u;
}

Result<std::optional<Update>> Updater::check() const {
    auto t = TRY(get(manifest_url_, nullptr, nullptr));
    if (t.status < 200 || t.status > 299)
        return base::fail("Could not fetch the update manifest: status " + status_text(t));
    auto doc = nlohmann::json::parse(t.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
        return base::fail("the update manifest is not valid");
    std::string version = doc["version"].get<std::string>();
    if (version.starts_with('v')) version.erase(0, 1);
    auto offered = TRY_MAP(semver::parse(version), [](std::string e) { return "the update manifest has an " + e; });
    auto running = TRY(semver::parse(current_version_));
    if (semver::compare(offered, running) != std::strong_ordering::greater) return std::optional<Update>{};
    Update u;
    u.version = version;
    if (doc.contains("notes") && doc["notes"].is_string()) u.notes = doc["notes"].get<std::string>();
    const nlohmann::json* source = &doc;
    if (doc.contains("platforms") && doc["platforms"].is_object() && doc["platforms"].contains(kPlatformKey))
        source = &doc["platforms"][kPlatformKey];
    if (!source->is_object() || !source->contains("url") || !(*source)["url"].is_string() ||
        !source->contains("signature") || !(*source)["signature"].is_string())
        return base::fail("the update manifest has no package for this platform");
    u.url = (*source)["url"].get<std::string>();
    u.signature = (*source)["signature"].get<std::string>();
    return std::optional<Update>(std::move(u));
}

Result<std::string> Updater::download(const Update& update, const DownloadObserver& observer,
                                      const std::atomic<bool>* cancel) const {
    auto t = TRY(get(update.url, &observer, cancel));
    if (t.status < 200 || t.status > 299)
        return base::fail("`Download request failed with status: " + status_text(t) + "`");
    if (observer.on_complete) observer.on_complete();
    return std::move(t.body);
}

Status Updater::verify(const Update& update, std::string_view package) const {
    // The manifest carries the signature file either as text or as its Base64.
    std::string text = update.signature;
    if (!text.starts_with("untrusted comment:")) text = TRY(minisign::decode_base64_text(text));
    auto sig = TRY(minisign::parse_signature(text));
    TRY(minisign::verify(key_, sig, package));
    // The manifest is not signed; only the trusted comment says which version
    // the package holds, so an older signed package cannot pass for an update.
    auto signed_release = TRY(parse_trusted_comment(sig.trusted_comment));
    if (signed_release.platform != kPlatformKey)
        return base::fail("the package was signed for " + signed_release.platform + ", not for " + kPlatformKey);
    if (signed_release.version != update.version)
        return base::fail("the package's signed version " + signed_release.version + " differs from the offered version " +
                          update.version);
    auto signed_version = TRY_MAP(semver::parse(signed_release.version),
                                  [](std::string e) { return "the package's signed version is invalid: " + e; });
    auto running = TRY(semver::parse(current_version_));
    if (semver::compare(signed_version, running) != std::strong_ordering::greater)
        return base::fail("the package's signed version " + signed_release.version +
                          " is not newer than the running version " + current_version_);
    return base::ok();
}

Result<SignedRelease> parse_trusted_comment(std::string_view comment) {
    // "tavlinor <version> <platform>", single spaces, nothing else.
    constexpr std::string_view kPrefix = "tavlinor ";
    auto refuse = [] {
        return base::fail(std::string("the signature's trusted comment does not name a Tavlinor version and platform"));
    };
    if (!comment.starts_with(kPrefix)) return refuse();
    comment.remove_prefix(kPrefix.size());
    auto space = comment.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == comment.size()) return refuse();
    SignedRelease r{std::string(comment.substr(0, space)), std::string(comment.substr(space + 1))};
    for (char c : r.version + r.platform)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return refuse();
    return r;
}

Status Updater::install(const Update&, std::string_view package, const fs::path& executable) const {
    fs::path bundle = TRY(bundle_of(executable));
    fs::path parent = bundle.parent_path();
    std::string tmpl = (parent / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return base::fail("could not prepare the update: " + base::os_error_text(errno));
    fs::path staging = tmpl;
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };
    auto staged = unpack(package, staging);
    if (!staged) {
        cleanup();
        return base::fail(staged.error());
    }
    if (auto synced = sync_tree(*staged); !synced) {
        cleanup();
        return base::fail("could not write the update to disk: " + synced.error());
    }
    // Swap the new bundle in with one exchange; the old one ends up in staging.
    if (::syscall(SYS_renameat2, AT_FDCWD, staged->c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        if (err != EINVAL && err != ENOSYS) {
            cleanup();
            return base::fail("could not replace the installed version: " + base::os_error_text(err));
        }
        // File systems without exchange: move the old bundle aside, then the new in.
        fs::path old = staging / "previous";
        if (::rename(bundle.c_str(), old.c_str()) != 0) {
            err = errno;
            cleanup();
            return base::fail("could not replace the installed version: " + base::os_error_text(err));
        }
        if (::rename(staged->c_str(), bundle.c_str()) != 0) {
            err = errno;
            ::rename(old.c_str(), bundle.c_str());
            cleanup();
            return base::fail("could not replace the installed version: " + base::os_error_text(err));
        }
    }
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    cleanup();
    return base::ok();
}

}  // namespace platform::updater
