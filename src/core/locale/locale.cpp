#include "core/locale/locale.hpp"

#include <mutex>
#include <shared_mutex>

namespace native_locale {

namespace {
std::shared_mutex& lock() {
    static std::shared_mutex m;
    return m;
}
std::string& code() {
    static std::string c = "en";
    return c;
}
}  // namespace

std::string current() {
    std::shared_lock g(lock());
    return code();
}

void set_current(std::string c) {
    std::unique_lock g(lock());
    code() = std::move(c);
}

std::string_view pick(std::string_view en, std::string_view ko, std::string_view ja, std::string_view fr,
                      std::string_view de, std::string_view ru) {
    std::shared_lock g(lock());
    const std::string& c = code();
    if (c == "ko") return ko;
    if (c == "ja") return ja;
    if (c == "fr") return fr;
    if (c == "de") return de;
    if (c == "ru") return ru;
    return en;
}

}  // namespace native_locale
