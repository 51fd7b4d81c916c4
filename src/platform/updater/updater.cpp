#include "platform/updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "platform/updater/semver.hpp"

namespace platform::updater {
namespace fs = std::filesystem;
namespace {

// The maker's update service and the public half of the signing key. The key
// is a placeholder until the project has its own signing key pair: packages
// signed with anything else are refused.
constexpr const char* kManifestUrl = "https://updates.tavlinor.ai/tavlinor/latest.json";
constexpr const char* kManifestPath = "/tavlinor/latest.json";
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBCg==";
constexpr const char* kPlatformKey = "linux-x86_64";


void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Plain http is allowed only to this machine's loopback addresses.
Status check_address(const std::string& url) {
    CURLU* u = curl_url();
    std::string scheme, host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) { scheme = part; curl_free(part); }
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) { host = part; curl_free(part); }
    }
    curl_url_cleanup(u);
    if (scheme == "https") return base::ok();
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) return base::ok();
    return base::fail("refusing the update address " + url + ": only https is allowed");
}

struct Transfer {
    std::string body;
    long status = 0;
    std::string reason;
    std::optional<std::uint64_t> total;
    const DownloadObserver* observer = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": keep the reason phrase of the last response.
        auto sp = line.find(' ');
        auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        t->reason = std::string(reason);
        t->total.reset();
    } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        std::uint64_t n = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
        if (n > 0) t->total = n;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel && t->cancel->load()) {
        t->cancelled = true;
        return 0;
    }
    size_t n = size * count;
    t->body.append(data, n);
    if (t->observer && t->observer->on_chunk) t->observer->on_chunk(n, t->total);
    return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (dltotal > 0) t->total = static_cast<std::uint64_t>(dltotal);
    if (t->cancel && t->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

std::string extra_ca() {
    const char* path = std::getenv("TAVLINOR_EXTRA_CA");
    return path ? path : "";
}

Result<Transfer> get(const std::string& url, const DownloadObserver* observer, const std::atomic<bool>* cancel) {
    TRY(check_address(url));
    curl_global();
    CURL* curl = curl_easy_init();
    if (!curl) return base::fail("could not start an HTTP request");
    Transfer t;
    t.observer = observer;
    t.cancel = cancel;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled server must not hold a download open forever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tavlinor-updater");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    std::string ca = extra_ca();
    if (!ca.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_cleanup(curl);
    if (t.cancelled) return base::fail(kCancelled);
    if (rc != CURLE_OK) return base::fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    return t;
}

std::string status_text(const Transfer& t) {
    std::string s = std::to_string(t.status);
    if (!t.reason.empty()) s += " " + t.reason;
    return s;
}

std::string endpoint_override(const char* service) {
    const char* file = std::getenv("TAVLINOR_ENDPOINTS");
    if (!file || !*file) return "";
    std::ifstream in(file);
    if (!in) return "";
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains(service) || !doc[service].is_string()) return "";
    std::string base = doc[service].get<std::string>();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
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

Settings configured_settings() {
    Settings s;
    std::string base = endpoint_override("updates");
    s.endpoints.push_back(base.empty() ? std::string(kManifestUrl) : base + kManifestPath);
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
    return minisign::verify(key_, sig, package);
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
