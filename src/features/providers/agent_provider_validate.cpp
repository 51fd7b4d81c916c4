// Message checks before any model request leaves the application. A request
// that breaks a rule is refused whole: nothing is cut or sent in a weaker form.

#include <limits>

#include "features/providers/api/agent_provider.hpp"

namespace native_agent_provider {

namespace {

constexpr const char* kCount = "Native agent message count exceeds the supported limit.";
constexpr const char* kFields = "Native agent message fields must be role and content only.";
constexpr const char* kRoles = "Native agent supports text system/user/assistant messages only.";
constexpr const char* kInputLimit = "Native agent input exceeds the byte limit.";
constexpr const char* kTextOnly =
    "Selected native provider supports text only; no fallback or image transmission occurred";
constexpr const char* kOneImageMessage = "Images may appear only in one current user message";
constexpr const char* kUserImage = "Only the current user can supply an image";
constexpr const char* kBlocks = "Image content must contain one text block and one or two PNG blocks";
constexpr const char* kTextBlock = "Invalid image text block";
constexpr const char* kImageText = "Invalid image text";
constexpr const char* kPngBlock = "Invalid PNG block";
constexpr const char* kUrlFields = "Invalid image URL fields";
constexpr const char* kUriLimit = "PNG URI exceeds limit";
constexpr const char* kInlineOnly = "Only host-normalized inline PNG is supported; remote image URLs are forbidden";
constexpr const char* kEncoding = "Invalid inline PNG encoding";
constexpr const char* kNotPng = "Inline image is not PNG";
constexpr const char* kCombined = "Combined images exceed 256 KiB transport budget";
constexpr const char* kOverflow = "Image input byte overflow";
constexpr const char* kLocalText = "Native local message content must be text.";
constexpr const char* kLocalOverflow = "Native local message budget overflow.";
constexpr const char* kContextLimit =
    "The request and chat history exceed this model's context limit. Shorten the request or start a new chat. "
    "No messages were silently cut.";

constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool exactly(const Json& v, const char* a, const char* b) {
    return v.is_object() && v.size() == 2 && v.contains(a) && v.contains(b);
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // data after padding
            v[k] = b64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
        // Canonical: the bits under the padding are zero.
        if (pad == 1 && (v[2] & 0x3)) return std::nullopt;
        if (pad == 2 && (v[1] & 0xF)) return std::nullopt;
    }
    return out;
}

Status validate_messages_inner(const std::vector<Json>& messages, bool images_allowed) {
    if (messages.empty() || messages.size() > kMaxMessages) return base::fail(kCount);
    std::size_t total = 0;
    bool image_seen = false;
    for (const Json& m : messages) {
        if (!exactly(m, "role", "content")) return base::fail(kFields);
        const Json& role = m["role"];
        if (!role.is_string() || (role != "system" && role != "user" && role != "assistant"))
            return base::fail(kRoles);
        const Json& content = m["content"];
        if (content.is_string()) {
            total = saturating_add(total, content.get_ref<const std::string&>().size());
            if (total > kInputByteLimit) return base::fail(kInputLimit);
            continue;
        }
        if (!images_allowed) return base::fail(kTextOnly);
        if (image_seen) return base::fail(kOneImageMessage);
        if (role != "user") return base::fail(kUserImage);
        if (!content.is_array() || content.size() < 2 || content.size() > 3) return base::fail(kBlocks);
        const Json& text_block = content[0];
        if (!exactly(text_block, "type", "text") || text_block["type"] != "text") return base::fail(kTextBlock);
        if (!text_block["text"].is_string()) return base::fail(kImageText);
        std::size_t image_total = 0;
        for (std::size_t i = 1; i < content.size(); ++i) {
            const Json& block = content[i];
            if (!exactly(block, "type", "image_url") || block["type"] != "image_url") return base::fail(kPngBlock);
            const Json& image_url = block["image_url"];
            if (!image_url.is_object() || image_url.size() != 2 || !image_url.contains("detail") ||
                image_url["detail"] != "low")
                return base::fail(kUrlFields);
            auto url_it = image_url.find("url");
            if (url_it == image_url.end() || !url_it->is_string() ||
                url_it->get_ref<const std::string&>().size() > kImageUrlLimit)
                return base::fail(kUriLimit);
            const std::string& url = url_it->get_ref<const std::string&>();
            if (url.size() < kPngPrefix.size() || url.compare(0, kPngPrefix.size(), kPngPrefix) != 0)
                return base::fail(kInlineOnly);
            auto bytes = decode_base64_strict(std::string_view(url).substr(kPngPrefix.size()));
            if (!bytes) return base::fail(kEncoding);
            if (bytes->size() < 8 || bytes->compare(0, 8, reinterpret_cast<const char*>(kPngSignature), 8) != 0)
                return base::fail(kNotPng);
            image_total += url.size();
            if (image_total > kImageUrlLimit) return base::fail(kCombined);
        }
        std::size_t text_size = text_block["text"].get_ref<const std::string&>().size();
        if (image_total > std::numeric_limits<std::size_t>::max() - text_size) return base::fail(kOverflow);
        image_seen = true;
        total = saturating_add(total, image_total + text_size);
        if (total > kInputByteLimit) return base::fail(kInputLimit);
    }
    return {};
}

Status validate_text_bytes(const std::vector<Json>& messages, std::size_t limit) {
    std::size_t total = 0;
    for (const Json& m : messages) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) return base::fail(kLocalText);
        std::size_t n = m["content"].get_ref<const std::string&>().size();
        if (n > std::numeric_limits<std::size_t>::max() - kLocalMessageOverhead ||
            total > std::numeric_limits<std::size_t>::max() - (n + kLocalMessageOverhead))
            return base::fail(kLocalOverflow);
        total += n + kLocalMessageOverhead;
    }
    if (total > limit) return base::fail(kContextLimit);
    return {};
}

}  // namespace native_agent_provider
