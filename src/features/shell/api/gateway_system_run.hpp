#pragma once
// Records of the direct command run: the window's request, the history entry
// of one finished run and the two IPC results.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace types {

struct SystemRunRequest {
    std::string command;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::optional<std::uint64_t> timeout_seconds;

    bool operator==(const SystemRunRequest&) const = default;
};
TAVLINOR_RECORD(SystemRunRequest,
    json::field("command", &Self::command),
    json::field("cwd", &Self::cwd),
    json::field("env", &Self::env, json::kDefault),
    json::field("timeoutSeconds", &Self::timeout_seconds));

struct SystemRunRecord {
    std::string id;
    std::string command;
    std::optional<std::string> cwd;
    std::string status;
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::int32_t> exit_code;
    std::string started_at;
    std::optional<std::string> finished_at;

    bool operator==(const SystemRunRecord&) const = default;
};
TAVLINOR_RECORD(SystemRunRecord,
    json::field("id", &Self::id),
    json::field("command", &Self::command),
    json::field("cwd", &Self::cwd),
    json::field("status", &Self::status),
    json::field("stdout", &Self::stdout_text),
    json::field("stderr", &Self::stderr_text),
    json::field("exitCode", &Self::exit_code),
    json::field("startedAt", &Self::started_at),
    json::field("finishedAt", &Self::finished_at));

struct SystemRunListResult {
    std::vector<SystemRunRecord> runs;
};
TAVLINOR_RECORD(SystemRunListResult, json::field("runs", &Self::runs));

struct SystemRunExecuteResult {
    SystemRunRecord run;
    std::string detail;
};
TAVLINOR_RECORD(SystemRunExecuteResult,
    json::field("run", &Self::run),
    json::field("detail", &Self::detail));

}  // namespace types
