#include "features/tools/process.hpp"

#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "base/utf8.hpp"
#include "features/command/api/background_job.hpp"

namespace native_agent_tools::process {
namespace {

constexpr std::string_view kOtherRun = "Process belongs to another native run";
constexpr std::string_view kUnknown = "Unknown process in this native run";
constexpr std::string_view kObserverUnavailable = "Output observer unavailable";
constexpr std::chrono::milliseconds kSlice{10};

// The decoded text and whether anything was replaced: each maximal invalid
// sequence becomes one U+FFFD.
std::pair<std::string, bool> lossy(std::string_view bytes) {
    return {base::utf8::lossy(bytes), !base::utf8::valid(bytes)};
}

}  // namespace

struct RunJobs::Job {
    std::optional<native_command::Sender<native_command::InputRequest>> input;
    std::variant<std::monostate, std::string, Json> outcome;  // pending, error, result
    native_command::SharedJobOutput output;
    native_command::CancelFlag stop;
    std::optional<std::thread> worker;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::optional<Result<Json>>> value = std::make_shared<std::optional<Result<Json>>>();
    Stream stdout_pages, stderr_pages;
};

Result<Stream::Page> Stream::page(std::string_view retained, std::uint64_t offset, bool final,
                                  std::uint64_t max_bytes) {
    if (auto it = issued_pages.find({offset, max_bytes}); it != issued_pages.end()) {
        auto [text, replaced] = lossy(retained.substr(offset, it->second - offset));
        return Page{std::move(text), it->second, replaced};
    }
    const std::uint64_t available = retained.size() > offset ? retained.size() - offset : 0;
    const std::uint64_t window = std::min(available, max_bytes);
    const std::string_view chunk = retained.substr(std::min<std::uint64_t>(offset, retained.size()), window);
    std::uint64_t end = 0;
    while (end < window) {
        const base::utf8::Decoded d = base::utf8::decode(chunk, end);
        if (d.truncated) {
            // An incomplete character at the window's end: include it only
            // when nothing more can come and the window reaches the end.
            if (final && offset + window == retained.size()) end = window;
            break;
        }
        end += d.ok ? d.length : 1;
    }
    if (end == 0) {
        if (available > 0 && max_bytes < 4)
            return base::fail("max_bytes cannot fit the next UTF-8 character; retry this offset with max_bytes at least 4");
        return Page{{}, offset, false};
    }
    if (issued_pages.size() >= kMaxIssuedPages)
        return base::fail(
            "Partial output page count limit reached; completed full result remains available without stream args");
    issued_pages[{offset, max_bytes}] = offset + end;
    issued_cursors.insert(offset + end);
    auto [text, replaced] = lossy(retained.substr(offset, end));
    return Page{std::move(text), offset + end, replaced};
}

RunJobs::RunJobs(std::string owner, std::function<bool()> stop_probe)
    : owner_(std::move(owner)), stop_probe_(std::move(stop_probe)) {}

RunJobs::~RunJobs() {
    for (auto& [id, job] : jobs_) job->stop->store(true);
    for (auto& [id, job] : jobs_)
        if (job->worker && job->worker->joinable()) job->worker->join();
}

Status RunJobs::owner_check(std::string_view run_id) const {
    if (run_id != owner_) return base::fail(std::string(kOtherRun));
    return {};
}

bool RunJobs::finished(const Job& job) { return !job.worker || job.done->load(); }

void RunJobs::collect(Job& job) {
    if (!job.worker || !job.done->load()) return;
    job.worker->join();
    job.worker.reset();
    if (!job.value->has_value()) job.outcome = std::string("Owned command worker stopped unexpectedly");
    else if (**job.value) job.outcome = ***job.value;
    else job.outcome = (*job.value)->error();
}

Result<Json> RunJobs::start_with_input(std::string_view run_id, native_command::CommandGrant grant,
                                       native_command::CommandSpec spec, const CancelFlag& cancel,
                                       bool stdin_enabled) {
    TRY(owner_check(run_id));
    if (cancel && cancel->load()) return base::fail("cancelled");
    std::size_t running = 0;
    for (const auto& [id, job] : jobs_) running += finished(*job) ? 0 : 1;
    if (jobs_.size() > 3 || running >= 2) return base::fail("Native run background job limit reached (2 active, 4 total)");

    auto job = std::make_unique<Job>();
    const std::string id = base::uuid_v4();
    job->stop = native_command::new_cancel_flag();
    job->output = std::make_shared<base::Poisonable<native_command::JobOutput>>();
    std::optional<native_command::Receiver<native_command::InputRequest>> receiver;
    if (stdin_enabled) {
        auto [tx, rx] = native_command::channel<native_command::InputRequest>(1);
        job->input = std::move(tx);
        receiver = std::move(rx);
    }
    const std::size_t cap = spec.max_output_bytes;
    native_command::BackgroundJob body{std::move(grant), owner_,  std::move(spec), job->stop, stop_probe_,
                                       job->output,      cap,     std::move(receiver)};
    try {
        job->worker.emplace([body = std::move(body), done = job->done, value = job->value]() mutable {
            base::set_current_thread_name("native-owned-command");
            try {
                value->emplace(native_command::run_background_job(std::move(body)));
            } catch (...) {
                // Leaves no value: stored as an unexpected stop when collected.
            }
            done->store(true);
        });
    } catch (const std::system_error&) {
        return base::fail("Could not start owned command worker");
    }
    jobs_.emplace(id, std::move(job));
    return Json{{"tool", "command"},
                {"jobId", id},
                {"status", "starting"},
                {"background", true},
                {"lifetime", "current native run only; automatically cancelled at run end"},
                {"output", "full output after completion; poll with stream and offset for bounded live pages"}};
}

Result<Json> RunJobs::write_input(std::string_view run_id, std::string_view job_id, std::string_view data, bool eof,
                                  const CancelFlag& cancel) {
    TRY(owner_check(run_id));
    if (data.size() > 4096 || (data.empty() && !eof))
        return base::fail("stdin data must be <=4096 UTF-8 bytes; empty requires eof=true");
    auto cancelled = [&] { return (cancel && cancel->load()) || (stop_probe_ && stop_probe_()); };
    if (cancelled()) return base::fail("cancelled before stdin submission");
    auto it = jobs_.find(std::string(job_id));
    if (it == jobs_.end()) return base::fail(std::string(kUnknown));
    Job& job = *it->second;
    if (finished(job)) return base::fail("Process is no longer running");
    if (!job.input) return base::fail("This command was not approved with stdin=true");

    auto [reply_tx, reply_rx] = native_command::channel<native_command::InputReply>(1);
    auto abandon = native_command::new_cancel_flag();
    native_command::InputRequest request{std::move(reply_tx), std::string(data), base::mono_now() + std::chrono::seconds(1),
                                         abandon, eof};
    if (!job.input->try_send(std::move(request))) return base::fail("stdin unavailable or busy; no request enqueued");

    const auto until = base::mono_now() + std::chrono::milliseconds(1500);
    std::optional<native_command::InputReply> reply;
    while (base::mono_now() < until && !cancelled()) {
        auto [status, value] = reply_rx.recv_for(kSlice);
        if (status == native_command::RecvStatus::value) {
            reply = std::move(value);
            break;
        }
        if (status == native_command::RecvStatus::disconnected) break;
    }
    const std::string id(job_id);
    if (reply) {
        return Json{{"tool", "process"},
                    {"action", "write"},
                    {"jobId", id},
                    {"requested_bytes", data.size()},
                    {"written_bytes", reply->written},
                    {"stdin_closed", reply->stdin_closed},
                    {"outcome", reply->message},
                    {"retry", "Never automatically retry stdin writes, including partial or uncertain results."}};
    }
    abandon->store(true);
    return Json{{"tool", "process"},
                {"action", "write"},
                {"jobId", id},
                {"requested_bytes", data.size()},
                {"written_bytes", nullptr},
                {"outcome", "uncertain; process may have consumed input"},
                {"retry", "Never retry automatically; inspect current output first."}};
}

Result<Json> RunJobs::inspect(std::string_view run_id, std::string_view job_id, std::string_view action,
                              const CancelFlag& cancel) {
    TRY(owner_check(run_id));
    if (action != "status" && action != "poll" && action != "cancel") return base::fail("Unsupported process action");
    auto it = jobs_.find(std::string(job_id));
    if (it == jobs_.end()) return base::fail(std::string(kUnknown));
    Job& job = *it->second;
    if (action == "cancel") job.stop->store(true);
    const auto wait = action == "status" ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000);
    const auto until = base::mono_now() + wait;
    while (!finished(job) && base::mono_now() < until && !(cancel && cancel->load()))
        base::clock().sleep_for(kSlice);
    if (cancel && cancel->load()) {
        job.stop->store(true);
        return base::fail("cancelled");
    }
    collect(job);
    const std::string id(job_id);
    if (auto* error = std::get_if<std::string>(&job.outcome))
        return Json{{"tool", "process"}, {"jobId", id}, {"running", false}, {"error", *error}};
    if (auto* result = std::get_if<Json>(&job.outcome))
        return Json{{"tool", "process"}, {"jobId", id}, {"running", false}, {"result", *result}};
    return Json{{"tool", "process"}, {"jobId", id}, {"running", true}, {"cancel_requested", job.stop->load()}};
}

Result<Json> RunJobs::inspect_page(std::string_view run_id, std::string_view job_id, std::string_view stream,
                                   std::uint64_t offset, std::uint64_t max_bytes, const CancelFlag& cancel) {
    TRY(owner_check(run_id));
    if (stream != "stdout" && stream != "stderr") return base::fail("Unsupported output stream");
    auto it = jobs_.find(std::string(job_id));
    if (it == jobs_.end()) return base::fail(std::string(kUnknown));
    const bool is_stdout = stream == "stdout";
    std::uint64_t retained_length = 0;
    {
        Job& job = *it->second;
        Stream& pages = is_stdout ? job.stdout_pages : job.stderr_pages;
        auto locked = job.output->lock();
        if (!locked) return base::fail(std::string(kObserverUnavailable));
        if (offset != 0 && !pages.issued_cursors.contains(offset)) return base::fail("Unissued output cursor");
        retained_length = (is_stdout ? (*locked)->stdout_bytes : (*locked)->stderr_bytes).size();
    }
    Json inspection = TRY(inspect(run_id, job_id, offset < retained_length ? "status" : "poll", cancel));
    const bool final = !inspection.value("running", true);

    it = jobs_.find(std::string(job_id));
    if (it == jobs_.end()) return base::fail(std::string(kUnknown));
    Job& job = *it->second;
    Stream& pages = is_stdout ? job.stdout_pages : job.stderr_pages;
    auto locked = job.output->lock();
    if (!locked) return base::fail(std::string(kObserverUnavailable));
    const std::string& bytes = is_stdout ? (*locked)->stdout_bytes : (*locked)->stderr_bytes;
    auto page = TRY(pages.page(bytes, offset, final, max_bytes));
    const Json* result = inspection.contains("result") ? &inspection["result"] : nullptr;
    return Json{{"tool", "process"},
                {"jobId", std::string(job_id)},
                {"stream", std::string(stream)},
                {"offset", offset},
                {"next_offset", page.end},
                {"max_bytes", max_bytes},
                {"bytes_returned", page.end - offset},
                {"text", std::move(page.text)},
                {"encoding", "utf8-lossy"},
                {"invalid_utf8_replaced", page.replaced},
                {"running", !final},
                {"stream_exhausted", final && page.end == bytes.size()},
                {"retained_bytes", bytes.size()},
                {"output_truncated", result && result->contains("output_truncated") ? (*result)["output_truncated"] : Json(false)},
                {"status", result && result->contains("status") ? (*result)["status"] : Json(nullptr)},
                {"error", inspection.contains("error") ? inspection["error"] : Json(nullptr)}};
}

}  // namespace native_agent_tools::process
