#include "features/workspace_files/api/file_text.hpp"

#include "base/digest.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

namespace file_text {

// Deadlines are read against the process clock, which tests can drive.
Deadline now() { return base::mono_now(); }

bool expired(Deadline deadline) { return now() >= deadline; }

bool cancelled_or_expired(const CancelFlag& cancel, Deadline deadline) {
    return cancel.load() || expired(deadline);
}

namespace {

// Decodes one character at i; returns its length (0 when invalid).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    base::utf8::Decoded d = base::utf8::decode(s, i);
    if (!d.ok) return 0;
    cp = d.code;
    return d.length;
}

}  // namespace

bool valid_utf8(std::string_view bytes) { return base::utf8::valid(bytes); }

bool all_text_chars(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        std::size_t n = decode(utf8, i, cp);
        if (n == 0) return false;
        bool ok = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
        if (!ok) return false;
        i += n;
    }
    return true;
}

std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        std::size_t n = decode(utf8, i, cp);
        if (n == 0) n = 1, cp = 0xFFFD;
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    return units;
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

std::string new_uuid_v4() { return base::uuid_v4(); }

bool is_canonical_uuid(std::string_view t) { return base::is_uuid_text(t); }

std::string join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    if (out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

}  // namespace file_text
