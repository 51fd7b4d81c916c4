#pragma once
// Verification of minisign signatures: public-key files, signature files with
// their trusted comment, the legacy and the prehashed (BLAKE2b-512) algorithms.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the message is BLAKE2b-512 of the data
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_hex(const std::array<std::uint8_t, 8>& id);

// Reads a public-key file (comment line and key line), or just the key line.
Result<PublicKey> parse_public_key(std::string_view text);
// Reads the Base64 text of a whole public-key file, as update settings store it.
Result<PublicKey> parse_public_key_base64(std::string_view text);
Result<Signature> parse_signature(std::string_view text);
// Decodes standard Base64 into text (signature files are often shipped so).
Result<std::string> decode_base64_text(std::string_view text);

// Checks that `data` was signed by `key`: the key id, the signature over the
// data (or its hash) and the global signature over the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace platform::minisign
