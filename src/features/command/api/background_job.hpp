#pragma once
// The body of one background command job of the agent's process tool: runs the
// job's granted command with its optional standard-input channel, mirrors the
// kept output into the job's record, and turns the outcome into the job's JSON
// value or error text.

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/command/api/command.hpp"

namespace native_command {

struct BackgroundJob {
    CommandGrant grant;
    std::string approval_id;
    CommandSpec spec;
    CancelFlag cancel;
    // The job table's shared stop test (a quit, the table shutting down).
    std::function<bool()> stop;
    SharedJobOutput output;
    std::size_t output_cap = 0;
    std::optional<Receiver<InputRequest>> input;
};

inline constexpr const char* kBackgroundErrorPrefix = "native background command: ";

// {"exit_code", "output_truncated", "status", "stderr", "stdout"} or
// "native background command: <diagnostic>".
Result<nlohmann::json> run_background_job(BackgroundJob job);

}  // namespace native_command
