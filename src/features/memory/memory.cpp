// The automatic memory store and the word-cue detectors.

#include <fcntl.h>
#include "base/utf8.hpp"
#include "base/text.hpp"
#include <unistd.h>

#include <cerrno>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "features/memory/api/memory.hpp"
#include "features/memory/api/text.hpp"

namespace native_agent_memory {

namespace {

struct Store {
    std::uint8_t version = 1;
    std::vector<Item> items;
};
TAVLINOR_RECORD_WITH(Store, (json::RecordOptions{.unknown = json::Unknown::refuse}),
                     json::field("version", &Self::version), json::field("items", &Self::items));

constexpr std::string_view kMainFile = "native-agent-memory-v1.json";
constexpr std::string_view kAgentsFolder = "native-agent-memory-agents";

bool valid_agent_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

using text::contains;
using text::contains_any;

}  // namespace

std::uint64_t now_ms() {
    auto since = base::clock().wall().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<std::filesystem::path> file(const std::filesystem::path& root, const std::optional<std::string>& agent) {
    if (!agent) return root / kMainFile;
    if (!valid_agent_id(*agent)) return base::fail(std::string(kInvalidAgentId));
    return root / kAgentsFolder / (*agent + ".json");
}

Result<std::vector<Item>> load_in(const std::filesystem::path& root, const std::optional<std::string>& agent) {
    auto path = TRY(file(root, agent));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::vector<Item>{};
        return base::fail(std::string(kCannotRead));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return base::fail(std::string(kCannotRead));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto store = base::json::from_text<Store>(bytes);
    if (!store) return base::fail(std::string(kUnreadable));
    return std::move(store->items);
}

Status save(const std::filesystem::path& root, const std::optional<std::string>& agent,
            const std::vector<Item>& items) {
    std::string bytes;
    try {
        bytes = base::json::to_pretty(Store{1, items});
    } catch (...) {
        return base::fail(std::string(kCannotEncode));
    }
    auto path = TRY(file(root, agent));
    auto parent = path.parent_path();
    std::error_code ec;
    if (parent.empty()) return base::fail(std::string(kCannotWrite));
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::fail(std::string(kCannotWrite));
    auto temp = parent / ("." + std::string(kMainFile) + "." + base::uuid_v4() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(std::string(kCannotWrite));
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        return base::fail(std::string(kCannotWrite));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return base::fail(std::string(kCannotPublish));
    }
    return base::ok();
}

bool looks_secret(std::string_view text) {
    int run = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (++run > 8) return true;
        } else if (c != ' ' && c != '-') {
            // Any other byte, including each byte of a non-ASCII character, ends the run.
            run = 0;
        }
    }
    static constexpr std::string_view kCues[] = {"password", "비밀번호", "암호",   "api key", "api_key", "token",
                                                 "토큰",     "카드 번호", "카드번호", "계좌",   "주민등록", "sk-"};
    return contains_any(base::text::lower(text), kCues);
}

bool wants_forget(std::string_view message) {
    if ((contains(message, "잊어") || contains(message, "잊어버려") || contains(message, "잊고")) &&
        !contains(message, "잊지"))
        return true;
    static constexpr std::string_view kErase[] = {"지워", "삭제", "빼줘", "없애", "하지 마", "하지마", "하지 말"};
    if (contains(message, "기억") && contains_any(message, kErase)) return true;
    auto low = base::text::lower(message);
    return contains(low, "forget") && !contains(low, "don't forget") && !contains(low, "do not forget");
}

bool is_correction(std::string_view message) {
    static constexpr std::string_view kKorean[] = {
        "아니야", "아니잖아", "아닌데", "아니라", "틀렸", "틀린", "잘못", "말이잖아", "그게 아니", "다시 해",
        "다시해", "이상해", "엉뚱", "거짓", "지어내", "왜 그렇게", "그렇게 하지 마", "하지 말라고", "말했잖아", "했잖아"};
    static constexpr std::string_view kEnglish[] = {"that's wrong", "that is wrong", "not what i", "incorrect",
                                                    "you made that up", "i said", "i told you", "don't do that",
                                                    "no,"};
    return contains_any(message, kKorean) || contains_any(base::text::lower(message), kEnglish);
}

}  // namespace native_agent_memory
