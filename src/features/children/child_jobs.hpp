#pragma once
// One child job on its own thread: the watcher beside it, the start step,
// the text job's one inference, the tool job's child run, the outcome and its
// record in the batch state.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "features/children/api/child_batch.hpp"

namespace native_child_queue::detail {

struct Job {
    std::string child_id;
    std::string task;
    native_agent_core::RunRef parent;
    StateRef state;
    std::shared_ptr<std::atomic<bool>> stop;  // the batch stop flag
    base::MonoTime batch_deadline{};
    base::MonoTime child_deadline{};  // bounds the start (and a text child's inference before it starts)
    bool batch_only = false;          // only the batch deadline bounds the job (tool jobs)
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Set once, when the child starts.
    std::mutex start_mu;
    std::optional<base::MonoTime> start;
    // Text jobs.
    InferenceContext inference;
    StatusSink sink;
    // Tool jobs.
    ToolJob tool;
};

void run_text_job(Job& job);
void run_tool_job(Job& job);
// Hands {"childId", "phase"} to the job's sink (text jobs only).
void announce(const Job& job, PhaseKind phase);

}  // namespace native_child_queue::detail
