// The signature and public-key readers of self-update: never crash, and a
// key or signature that reads is checked against the data without a crash.
#include <cstdint>
#include <string>

#include "platform/updater/minisign.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto text = as_text(data, size);
    // Split at the first NUL: key text, then signature text.
    auto cut = text.find('\0');
    auto key_text = text.substr(0, cut);
    auto sig_text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    auto key = platform::minisign::parse_public_key(key_text);
    auto key64 = platform::minisign::parse_public_key_base64(key_text);
    auto sig = platform::minisign::parse_signature(sig_text);
    (void)platform::minisign::decode_base64_text(key_text);
    if (!key && !key64) {
        FUZZ_ASSERT(!key.error().empty() && !key64.error().empty(), "a refusal carries its reason");
    }
    if (sig) {
        if (key) (void)platform::minisign::verify(*key, *sig, key_text);
        if (key64) (void)platform::minisign::verify(*key64, *sig, sig_text);
    } else {
        FUZZ_ASSERT(!sig.error().empty(), "a refusal carries its reason");
    }
    return 0;
}
