#pragma once
// Running AppleScript programs, and the bounded program runner it sits on.
//
// Linux has no osascript: the process runner finds none on the search path
// (unless a test puts one there) and fails to start. Unlike the system tool it
// stands for, every run is bounded in time and output.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process/process.hpp"

namespace platform::applescript {

// --- a program run with bounded time and output (the process runner's) ----------

using ProgramLimits = process::RunLimits;
using ProgramOutcome = process::RunOutcome;
using Stage = process::Stage;
using ProgramError = process::RunError;

// Runs argv[0] (looked up through PATH) with `input` on its standard input.
inline std::expected<ProgramOutcome, ProgramError> run_program(const std::vector<std::string>& argv,
                                                               std::optional<std::string_view> input,
                                                               const ProgramLimits& limits = {}) {
    return process::run(argv, input, limits);
}

// --- the AppleScript runner ---------------------------------------------------------

inline constexpr std::chrono::milliseconds kScriptTimeLimit{30000};
inline constexpr std::size_t kScriptOutputLimit = 1 << 20;

class Runner {
public:
    virtual ~Runner() = default;
    // Runs one script; the outcome of the osascript process or where it failed.
    virtual std::expected<ProgramOutcome, ProgramError> run(std::string_view script) = 0;
};

// "osascript -" through PATH, with the bounds above.
class ProcessRunner : public Runner {
public:
    ProcessRunner() = default;
    explicit ProcessRunner(ProgramLimits limits) : limits_(limits) {}
    std::expected<ProgramOutcome, ProgramError> run(std::string_view script) override;

private:
    ProgramLimits limits_{kScriptTimeLimit, kScriptOutputLimit, true};
};

// Answers scripts from a table (exact script text → outcome), else from a fallback.
class SimulatedRunner : public Runner {
public:
    using Handler = std::function<std::expected<ProgramOutcome, ProgramError>(std::string_view script)>;
    void answer(std::string script, std::expected<ProgramOutcome, ProgramError> outcome);
    void fallback(Handler handler);
    std::vector<std::string> scripts_run() const;
    std::expected<ProgramOutcome, ProgramError> run(std::string_view script) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::expected<ProgramOutcome, ProgramError>, std::less<>> answers_;
    Handler fallback_;
    std::vector<std::string> scripts_;
};

std::shared_ptr<Runner> runner();
void set_runner(std::shared_ptr<Runner> runner);  // nullptr restores the process runner

}  // namespace platform::applescript
