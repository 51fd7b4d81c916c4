#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace platform::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (sodium_init() < 0) return base::fail("the signature library could not start");
    // Nothing to decode; the decoder must never see the null data of empty text.
    if (text.empty()) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> out(text.size());
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return base::fail("invalid Base64 text");
    out.resize(len);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view text) {
    auto bytes = TRY(decode_base64(text));
    return std::string(bytes.begin(), bytes.end());
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
        out += kDigits[id[i] >> 4];
        out += kDigits[id[i] & 15];
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::string_view key_line;
    for (auto line : lines) {
        if (line.empty() || line.starts_with(kUntrusted)) continue;
        key_line = line;
        break;
    }
    if (key_line.empty()) return base::fail("the public key is missing");
    auto bytes = decode_base64(key_line);
    if (!bytes || bytes->size() != 42) return base::fail("the public key is not a minisign key");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return base::fail("the public key uses an unsupported algorithm");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file) return base::fail("the public key setting is not Base64");
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return base::fail("the signature is not a minisign signature");
    auto sig = decode_base64(lines[1]);
    if (!sig || sig->size() != 74) return base::fail("the signature is not a minisign signature");
    Signature out;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        out.prehashed = false;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        out.prehashed = true;
    } else {
        return base::fail("the signature uses an unsupported algorithm");
    }
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return base::fail("the signature's trusted comment is not signed");
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (sodium_init() < 0) return base::fail("the signature library could not start");
    if (key.key_id != signature.key_id)
        return base::fail("the package was signed with key " + key_id_hex(signature.key_id) +
                          ", not with the trusted key " + key_id_hex(key.key_id));
    int rc;
    if (signature.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(signature.signature.data(),
                                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data());
    }
    if (rc != 0) return base::fail("the package's signature does not match the trusted key");
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return base::fail("the signature's trusted comment was altered");
    return base::ok();
}

}  // namespace platform::minisign
