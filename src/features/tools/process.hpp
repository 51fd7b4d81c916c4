#pragma once
// The background commands of one run. A background "command" becomes a job
// here; the model follows it with "process": status, poll, cancel, byte pages
// of its live output and, when approved, standard-input turns. Jobs never
// outlive their run: dropping the registry stops and joins every job.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/command/api/command.hpp"

namespace native_agent_tools::process {

using Json = nlohmann::json;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kMaxIssuedPages = 4'096;

// The paging state of one output stream (its bytes live in the job's shared
// output record).
struct Stream {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> issued_pages;
    std::set<std::uint64_t> issued_cursors;

    struct Page {
        std::string text;  // decoded, invalid sequences replaced
        std::uint64_t end = 0;
        bool replaced = false;
    };
    // `retained`: the stream's bytes so far; `final`: no more will come.
    Result<Page> page(std::string_view retained, std::uint64_t offset, bool final, std::uint64_t max_bytes);
};

class RunJobs {
public:
    // `stop_probe`: true once the owning run has been asked to cancel.
    RunJobs(std::string owner, std::function<bool()> stop_probe);
    ~RunJobs();
    RunJobs(const RunJobs&) = delete;
    RunJobs& operator=(const RunJobs&) = delete;

    Result<Json> start_with_input(std::string_view run_id, native_command::CommandGrant grant,
                                  native_command::CommandSpec spec, const CancelFlag& cancel, bool stdin_enabled);
    Result<Json> write_input(std::string_view run_id, std::string_view job_id, std::string_view data, bool eof,
                             const CancelFlag& cancel);
    Result<Json> inspect(std::string_view run_id, std::string_view job_id, std::string_view action,
                         const CancelFlag& cancel);
    Result<Json> inspect_page(std::string_view run_id, std::string_view job_id, std::string_view stream,
                              std::uint64_t offset, std::uint64_t max_bytes, const CancelFlag& cancel);

private:
    struct Job;
    Status owner_check(std::string_view run_id) const;
    static bool finished(const Job& job);
    static void collect(Job& job);

    std::string owner_;
    std::function<bool()> stop_probe_;
    std::map<std::string, std::unique_ptr<Job>> jobs_;
};

}  // namespace native_agent_tools::process
