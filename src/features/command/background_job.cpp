#include "features/command/api/background_job.hpp"

#include "base/utf8.hpp"


namespace native_command {

Result<nlohmann::json> run_background_job(BackgroundJob job) {
    CancelPredicate is_cancelled = [cancel = job.cancel, stop = job.stop] {
        return (cancel && cancel->load()) || (stop && stop());
    };
    auto outcome = execute_with_input(std::move(job.grant), job.approval_id, std::move(job.spec),
                                      std::move(is_cancelled), std::move(job.input),
                                      OutputMirror{job.output, job.output_cap});
    // The job's shared flag, predicate and record are released before the
    // value is handed back.
    job.cancel.reset();
    job.stop = nullptr;
    job.output.reset();
    if (!outcome) return base::fail(kBackgroundErrorPrefix + outcome.error().diagnostic());
    const CommandResult& result = *outcome;
    nlohmann::json value = nlohmann::json::object();
    value["status"] = std::string(status_text(result.status));
    value["exit_code"] = result.exit_code ? nlohmann::json(*result.exit_code) : nlohmann::json(nullptr);
    value["stdout"] = base::utf8::lossy(result.stdout_bytes);
    value["stderr"] = base::utf8::lossy(result.stderr_bytes);
    value["output_truncated"] = result.output_truncated;
    return value;
}

}  // namespace native_command
