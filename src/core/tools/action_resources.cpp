#include "core/tools/action_resources.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "base/clock.hpp"
#include "core/quit/shutdown.hpp"

namespace native_action_resources {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::uint64_t ticket;
    Scope scope;
};

struct Gate {
    std::mutex mutex;
    std::condition_variable wake;
    bool poisoned = false;
    std::vector<Entry> held;
    std::deque<Entry> waiting;
    std::uint64_t next_ticket = 0;
};

Gate& gate() {
    static Gate* g = new Gate();  // lives until the process exits
    return *g;
}

// Component-wise prefix: "/a/b" starts "/a/b/c" but not "/a/bc".
bool starts_with_path(std::string_view path, std::string_view prefix) {
    fs::path p(path), q(prefix);
    auto pi = p.begin();
    for (auto qi = q.begin(); qi != q.end(); ++qi, ++pi) {
        if (qi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *qi) return false;
    }
    return true;
}

bool same_path(std::string_view a, std::string_view b) { return starts_with_path(a, b) && starts_with_path(b, a); }

}  // namespace

std::string path_key(const fs::path& path) {
    // Paths are bytes; invalid UTF-8 becomes U+FFFD before case folding.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(path.native());
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

Scope Scope::empty() { return Scope{}; }

Scope Scope::catch_all() {
    Scope s;
    s.kind_ = Kind::catch_all;
    return s;
}

Scope Scope::of(std::vector<Resource> resources) {
    Scope s;
    s.kind_ = Kind::list;
    s.resources_ = std::move(resources);
    return s;
}

Scope Scope::file(const fs::path& path) {
    if (!path.has_parent_path() || !path.has_filename()) return catch_all();
    std::error_code ec;
    fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec) return catch_all();
    fs::path joined = parent / path.filename();
    std::vector<Resource> resources{FilePath{path_key(joined)}};
    struct stat st{};
    if (::stat(joined.c_str(), &st) == 0)
        resources.push_back(FileIdentity{static_cast<std::uint32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    return of(std::move(resources));
}

Scope Scope::directory(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return catch_all();
    return of({DirectoryPath{path_key(canonical)}});
}

Scope Scope::and_(const Scope& other) const {
    if (is_catch_all() || other.is_catch_all()) return catch_all();
    if (is_empty()) return other;
    if (other.is_empty()) return *this;
    auto joined = resources_;
    joined.insert(joined.end(), other.resources_.begin(), other.resources_.end());
    return of(std::move(joined));
}

bool resources_conflict(const Resource& a, const Resource& b) {
    if (auto* fa = std::get_if<FilePath>(&a)) {
        if (auto* fb = std::get_if<FilePath>(&b)) return same_path(fa->key, fb->key);
        if (auto* db = std::get_if<DirectoryPath>(&b)) return starts_with_path(fa->key, db->key);
        return false;
    }
    if (auto* da = std::get_if<DirectoryPath>(&a)) {
        if (auto* db = std::get_if<DirectoryPath>(&b))
            return starts_with_path(da->key, db->key) || starts_with_path(db->key, da->key);
        if (auto* fb = std::get_if<FilePath>(&b)) return starts_with_path(fb->key, da->key);
        return false;
    }
    if (auto* ia = std::get_if<FileIdentity>(&a)) {
        auto* ib = std::get_if<FileIdentity>(&b);
        return ib && *ia == *ib;
    }
    if (std::holds_alternative<DesktopForeground>(a)) return std::holds_alternative<DesktopForeground>(b);
    if (std::holds_alternative<BrowserCurrentTab>(a))
        return std::holds_alternative<BrowserCurrentTab>(b) || std::holds_alternative<BrowserTab>(b);
    if (auto* ta = std::get_if<BrowserTab>(&a)) {
        if (std::holds_alternative<BrowserCurrentTab>(b)) return true;
        auto* tb = std::get_if<BrowserTab>(&b);
        return tb && ta->id == tb->id;
    }
    return false;
}

bool Scope::conflicts(const Scope& other) const {
    if (is_empty() || other.is_empty()) return false;
    if (is_catch_all() || other.is_catch_all()) return true;
    for (const auto& a : resources_)
        for (const auto& b : other.resources_)
            if (resources_conflict(a, b)) return true;
    return false;
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        ticket_ = std::exchange(other.ticket_, 0);
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (ticket_ == 0) return;
    auto& g = gate();
    {
        std::lock_guard lock(g.mutex);
        if (!g.poisoned)
            std::erase_if(g.held, [&](const Entry& e) { return e.ticket == ticket_; });
    }
    ticket_ = 0;
    g.wake.notify_all();
}

Result<Lease> acquire(const Scope& scope, const CancelFlag& cancel, Deadline deadline) {
    if (scope.is_empty()) return Lease{};
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    if (g.poisoned) return base::fail(std::string(kUnavailable));
    if (g.next_ticket == std::numeric_limits<std::uint64_t>::max()) return base::fail(std::string(kTicketsExhausted));
    const std::uint64_t ticket = ++g.next_ticket;
    g.waiting.push_back(Entry{ticket, scope});

    for (;;) {
        auto it = std::find_if(g.waiting.begin(), g.waiting.end(), [&](const Entry& e) { return e.ticket == ticket; });
        if (it == g.waiting.end()) return base::fail(std::string(kTicketMissing));
        bool stopped = (cancel && cancel->load()) || native_shutdown::admission_blocked() ||
                       base::mono_now() >= deadline;
        if (stopped) {
            g.waiting.erase(it);
            g.wake.notify_all();
            return base::fail(std::string(kStopped));
        }
        bool blocked = std::any_of(g.held.begin(), g.held.end(), [&](const Entry& e) { return scope.conflicts(e.scope); }) ||
                       std::any_of(g.waiting.begin(), it, [&](const Entry& e) { return scope.conflicts(e.scope); });
        if (!blocked) {
            g.waiting.erase(it);
            g.held.push_back(Entry{ticket, scope});
            g.wake.notify_all();
            return Lease{ticket};
        }
        g.wake.wait_for(lock, std::chrono::milliseconds(50));
        if (g.poisoned) return base::fail(std::string(kUnavailable));
    }
}

namespace test_hooks {
void poison() {
    std::lock_guard lock(gate().mutex);
    gate().poisoned = true;
}
void reset() {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.poisoned = false;
    g.held.clear();
    g.waiting.clear();
    g.next_ticket = 0;
}
void set_next_ticket(std::uint64_t next) {
    std::lock_guard lock(gate().mutex);
    gate().next_ticket = next;
}
std::size_t held_count() {
    std::lock_guard lock(gate().mutex);
    return gate().held.size();
}
std::size_t waiting_count() {
    std::lock_guard lock(gate().mutex);
    return gate().waiting.size();
}
}  // namespace test_hooks

}  // namespace native_action_resources
