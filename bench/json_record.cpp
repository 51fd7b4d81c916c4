// Cost of strict record reading and ordered writing, beside nlohmann's own
// parse and dump of the same bytes: the ratio is the price of strictness.

#include <benchmark/benchmark.h>

#include "base/json_record.hpp"

namespace bench {

enum class Status { queued, running, done };
TAVLINOR_ENUM(Status, {Status::queued, "queued"}, {Status::running, "running"}, {Status::done, "done"});

struct Step {
    std::string name;
    bool done = false;
    std::uint64_t duration_ms = 0;
};
TAVLINOR_RECORD(Step,
    json::field("name", &Self::name),
    json::field("done", &Self::done, json::kDefault),
    json::field("durationMs", &Self::duration_ms, json::kDefault));

struct Task {
    std::string id;
    std::string title;
    std::string created_at;
    std::string updated_at;
    Status status = Status::queued;
    std::uint32_t priority = 0;
    std::optional<std::string> owner;
    std::vector<std::string> tags;
    std::vector<Step> steps;
    std::map<std::string, std::string> metadata;
    double score = 0;
    std::optional<std::string> note;
};
TAVLINOR_RECORD(Task,
    json::field("id", &Self::id),
    json::field("title", &Self::title),
    json::field("createdAt", &Self::created_at),
    json::field("updatedAt", &Self::updated_at),
    json::field("status", &Self::status),
    json::field("priority", &Self::priority, json::kDefault),
    json::field("owner", &Self::owner),
    json::field("tags", &Self::tags, json::kDefault),
    json::field("steps", &Self::steps, json::kDefault),
    json::field("metadata", &Self::metadata, json::kDefault),
    json::field("score", &Self::score, json::kDefault),
    json::field("note", &Self::note));

Task sample() {
    Task t;
    t.id = "3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b";
    t.title = "Summarise the quarterly report and draft a reply to the finance team";
    t.created_at = "2026-12-17T18:59:15.120+00:00";
    t.updated_at = "2026-12-17T19:04:02.481516+00:00";
    t.status = Status::running;
    t.priority = 2;
    t.owner = "main";
    t.tags = {"finance", "report", "email", "quarterly"};
    for (int i = 0; i < 6; ++i)
        t.steps.push_back({"step " + std::to_string(i) + ": read and summarise section", i < 3, 1200u + i * 317u});
    t.metadata = {{"source", "documents/q4-report.pdf"}, {"model", "standard"}, {"locale", "en-GB"}};
    t.score = 0.8125;
    t.note = "Reply in a friendly tone; mention the \"open questions\" section.";
    return t;
}

const std::string& sample_text() {
    static const std::string text = base::json::to_pretty(sample(), true);
    return text;
}

void BM_StrictRead(benchmark::State& state) {
    const auto& text = sample_text();
    for (auto _ : state) {
        auto task = base::json::from_text<Task>(text);
        benchmark::DoNotOptimize(task);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRead);

void BM_StrictParseValue(benchmark::State& state) {
    const auto& text = sample_text();
    for (auto _ : state) {
        auto value = base::json::parse_strict(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParseValue);

void BM_NlohmannParse(benchmark::State& state) {
    const auto& text = sample_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_OrderedWritePretty(benchmark::State& state) {
    const Task task = sample();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = base::json::to_pretty(task, true);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OrderedWritePretty);

void BM_OrderedWriteCompact(benchmark::State& state) {
    const Task task = sample();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = base::json::to_compact(task);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OrderedWriteCompact);

void BM_NlohmannDumpPretty(benchmark::State& state) {
    const auto value = nlohmann::json::parse(sample_text());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = value.dump(2);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDumpPretty);

void BM_NlohmannDumpCompact(benchmark::State& state) {
    const auto value = nlohmann::json::parse(sample_text());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = value.dump();
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDumpCompact);

}  // namespace bench

BENCHMARK_MAIN();
