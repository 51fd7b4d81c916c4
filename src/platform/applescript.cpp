#include "platform/applescript.hpp"

#include <cerrno>

#include "base/files.hpp"

namespace platform::applescript {

std::expected<ProgramOutcome, ProgramError> ProcessRunner::run(std::string_view script) {
    return run_program({"osascript", "-"}, script, limits_);
}

void SimulatedRunner::answer(std::string script, std::expected<ProgramOutcome, ProgramError> outcome) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::move(script), std::move(outcome));
}
void SimulatedRunner::fallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}
std::vector<std::string> SimulatedRunner::scripts_run() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}
std::expected<ProgramOutcome, ProgramError> SimulatedRunner::run(std::string_view script) {
    Handler fb;
    {
        std::lock_guard lock(mutex_);
        scripts_.emplace_back(script);
        if (auto it = answers_.find(script); it != answers_.end()) return it->second;
        fb = fallback_;
    }
    if (fb) return fb(script);
    return std::unexpected(ProgramError{Stage::start, base::os_error_text(ENOENT)});
}

namespace {
std::mutex& runner_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Runner>& runner_slot() {
    static std::shared_ptr<Runner> r = std::make_shared<ProcessRunner>();
    return r;
}
}  // namespace

std::shared_ptr<Runner> runner() {
    std::lock_guard lock(runner_mutex());
    return runner_slot();
}
void set_runner(std::shared_ptr<Runner> r) {
    std::lock_guard lock(runner_mutex());
    runner_slot() = r ? std::move(r) : std::make_shared<ProcessRunner>();
}

}  // namespace platform::applescript
