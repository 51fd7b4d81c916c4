#include "platform/file_manager/file_manager.hpp"

#include <chrono>

#include "platform/process/process.hpp"

namespace platform::file_manager {

namespace {

std::mutex g_mutex;
std::shared_ptr<Shower> g_shower;

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolute_path) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::shared_ptr<Shower> current() {
    std::lock_guard lock(g_mutex);
    if (!g_shower) g_shower = std::make_shared<SessionShower>();
    return g_shower;
}

std::shared_ptr<Shower> install(std::shared_ptr<Shower> shower) {
    std::lock_guard lock(g_mutex);
    auto previous = std::move(g_shower);
    g_shower = std::move(shower);
    return previous;
}

Status SessionShower::show_item(std::string_view file_uri) {
    // The URI is percent-encoded, so it cannot end the quoted array element.
    const std::string items = "['" + std::string(file_uri) + "']";
    process::RunLimits limits;
    limits.time_limit = std::chrono::seconds(10);
    limits.output_limit = 64 * 1024;
    auto outcome = process::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                 "--object-path", "/org/freedesktop/FileManager1", "--method",
                                 "org.freedesktop.FileManager1.ShowItems", items, ""},
                                std::nullopt, limits);
    if (!outcome) return base::fail(outcome.error().error);
    if (!outcome->exited || outcome->exit_code != 0) return base::fail("File manager request refused");
    return base::ok();
}

Status RecordingShower::show_item(std::string_view file_uri) {
    std::lock_guard lock(mutex_);
    if (!fails_.empty()) return base::fail(fails_);
    shown_.emplace_back(file_uri);
    return base::ok();
}

std::vector<std::string> RecordingShower::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void RecordingShower::fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    fails_ = std::move(text);
}

}  // namespace platform::file_manager
