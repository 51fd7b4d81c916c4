#include "features/history/api/agent_history.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>

#include "base/files.hpp"
#include "base/uuid.hpp"

namespace native_agent_history {

namespace {

void scrub_strings(nlohmann::json& value, const std::optional<std::string>& key) {
    if (value.is_string()) {
        value = scrub(value.get<std::string>(), key);
    } else if (value.is_structured()) {
        for (auto& member : value) scrub_strings(member, key);
    }
}

Status write_line(const std::filesystem::path& vault, std::string_view run_id, std::uint64_t sequence,
                  const nlohmann::json& line) {
    if (!base::is_uuid_text(run_id)) return base::fail(std::string(kMissingIds));
    const auto folder = vault / kFolder;
    if (!base::create_private_dir(folder, /*tighten_existing*/ true)) return base::fail("Native history folder unavailable");
    char number[21];
    std::snprintf(number, sizeof number, "%020llu", static_cast<unsigned long long>(sequence));
    const std::string name = std::string(run_id) + "-" + number + "-" + base::uuid_v4() + ".json";
    if (!base::write_secret_file(folder / name, line.dump())) return base::fail("Native history write failed");
    return base::ok();
}

}  // namespace

std::optional<std::string_view> run_id_of(std::string_view file_name) {
    if (file_name.size() <= 36 || file_name[36] != '-') return std::nullopt;
    const std::string_view id = file_name.substr(0, 36);
    if (!base::is_uuid_text(id)) return std::nullopt;
    return id;
}

std::vector<std::filesystem::path> files_of(const std::filesystem::path& vault, std::string_view run_id) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(vault / kFolder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".json") && run_id_of(name) == run_id) out.push_back(it->path());
    }
    // The fixed-width sequence after the run id orders the names.
    std::sort(out.begin(), out.end());
    return out;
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
    return write_line(paths.root, run_id, sequence.value_or(0), event);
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
    return write_line(vault, id->get<std::string>(), seq->get<std::uint64_t>(), copy);
}

}  // namespace native_agent_history
