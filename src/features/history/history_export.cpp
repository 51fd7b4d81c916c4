#include "features/history/api/history_export.hpp"

#include <openssl/sha.h>

#include <string>

namespace native_history_export {

namespace {

std::string sha256_hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

}  // namespace

Status with_snapshot_tokens(nlohmann::json& history) {
    auto runs = history.is_object() ? history.find("runs") : history.end();
    if (!history.is_object() || runs == history.end() || !runs->is_array())
        return base::fail(std::string(kInvalidResponse));
    for (auto& run : *runs) {
        if (!run.is_object()) return base::fail(std::string(kInvalidRecord));
        run.erase("snapshotToken");
        std::string text;
        try {
            text = run.dump();  // keys in byte order
        } catch (const nlohmann::json::exception&) {
            return base::fail(std::string(kCannotBind));
        }
        run["snapshotToken"] = sha256_hex(text);
    }
    return base::ok();
}

}  // namespace native_history_export
