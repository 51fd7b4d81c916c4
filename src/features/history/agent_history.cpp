#include "features/history/api/agent_history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

namespace native_agent_history {

namespace {

void scrub_strings(nlohmann::json& value, const std::optional<std::string>& key) {
    if (value.is_string()) {
        value = scrub(value.get<std::string>(), key);
    } else if (value.is_structured()) {
        for (auto& member : value) scrub_strings(member, key);
    }
}

Status write_line(const std::filesystem::path& vault, std::string_view run_id, const nlohmann::json& line) {
    if (run_id.empty() || run_id.find('/') != std::string_view::npos || run_id.find("..") != std::string_view::npos)
        return base::fail(std::string(kMissingIds));
    std::error_code ec;
    std::filesystem::create_directories(vault / kFolder, ec);
    if (ec) return base::fail("Native history folder unavailable");
    std::filesystem::permissions(vault / kFolder, std::filesystem::perms::owner_all, ec);
    std::string text = line.dump() + "\n";
    int fd = ::open(file_of(vault, run_id).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail("Native history write failed");
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return base::fail("Native history write failed");
    return base::ok();
}

}  // namespace

std::filesystem::path file_of(const std::filesystem::path& vault, std::string_view run_id) {
    return vault / kFolder / (std::string(run_id) + ".jsonl");
}

std::string scrub(std::string_view text, const std::optional<std::string>& key) {
    std::string out(text);
    if (key && !key->empty()) {
        for (std::size_t at = out.find(*key); at != std::string::npos; at = out.find(*key, at))
            out.replace(at, key->size(), "[redacted]");
    }
    // Never destroyed: a run's detached worker may still record history while
    // the process exits, after function statics would have been torn down.
    static const std::regex& credential =
        *new std::regex(R"((sk-[A-Za-z0-9_\-]{16,})|([Bb]earer\s+[A-Za-z0-9._\-]{16,}))");
    return std::regex_replace(out, credential, "[redacted]");
}

Status append(const types::StoragePaths& paths, std::string_view run_id, std::optional<std::uint64_t> sequence,
              nlohmann::json event) {
    if (sequence) event["sequence"] = *sequence;
    return write_line(paths.root, run_id, event);
}

Status record(const std::filesystem::path& vault, const nlohmann::json& event, const std::optional<std::string>& key) {
    auto id = event.find("runId");
    auto seq = event.find("sequence");
    if (id == event.end() || !id->is_string() || seq == event.end() || !seq->is_number_unsigned())
        return base::fail(std::string(kMissingIds));
    auto type = event.value("type", std::string());
    if (type == "delta" || type == "reasoning" || type == "warming" || type == "model_call") return base::ok();
    nlohmann::json copy = event;
    scrub_strings(copy, key);
    return write_line(vault, id->get<std::string>(), copy);
}

}  // namespace native_agent_history
