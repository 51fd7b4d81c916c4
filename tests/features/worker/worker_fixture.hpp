#pragma once
// The worker tests' application: a headless app with a "main" and a "pet"
// window, a vault with the pinned stand-in model, and the stand-in local server
// answering what script() says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/run/run_record.hpp"
#include "core/state/managed_state.hpp"
#include "core/vault/state.hpp"
#include "features/history/api/agent_history.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"
#include "features/providers/fake_servers.hpp"
#include "platform/shell/headless.hpp"
#include "support/stand_in_model.hpp"

namespace worker_test {

// The run's saved history records, one a line in sequence order.
inline std::string history_text(const std::filesystem::path& vault, const std::string& run_id) {
    std::string out;
    for (const auto& file : native_agent_history::files_of(vault, run_id)) out += test_support::read_file(file) + "\n";
    return out;
}

// A thread working for `run`. A test that leaves without joining it (a failed
// assertion) cancels the run and joins the thread, so nothing outlives the test.
class RunThread {
public:
    template <class F>
    RunThread(native_agent_core::RunRef run, F body) : run_(std::move(run)), thread_(std::move(body)) {}
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;
    ~RunThread() {
        if (!thread_.joinable()) return;
        run_->request_cancel();
        thread_.join();
    }
    void join() { thread_.join(); }

private:
    native_agent_core::RunRef run_;
    std::thread thread_;
};

class WorkerApp : public ::testing::Test {
protected:
    std::filesystem::path data = test_support::temp_dir("worker");
    types::StoragePaths paths = *support::state::storage_paths_in(data);
    std::shared_ptr<platform::shell::HeadlessBackend> backend;
    platform::shell::App app;

    void SetUp() override {
        test_support::install_stand_in_model(paths.root);
        test_support::use_stand_in_server(data);
        script(nlohmann::json{
            {"default", {{"directive", {{"type", "final"}, {"text", "hello there"}}}, {"chunk_size", 4}}}});
        platform::shell::HeadlessBackend::Options o;
        o.app_data_dir = data / "app";
        backend = std::make_shared<platform::shell::HeadlessBackend>(o);
        platform::shell::Builder b;
        b.manage_new<types::LocalRuntimeState>();
        auto built = b.build(backend, {platform::shell::WindowConfig{.label = "main"},
                                       platform::shell::WindowConfig{.label = "pet"}});
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }
    void TearDown() override {
        native_mac_gguf::evict_parked();
        std::filesystem::remove_all(data);
    }
    void script(const nlohmann::json& s) { test_support::write_file(data / "script.json", s.dump()); }

    // The run events sent to `window` since the last call.
    std::vector<nlohmann::json> events(std::string_view window = "main") {
        std::vector<nlohmann::json> out;
        for (auto& e : backend->take_events())
            if (e.window == window && e.event == "tavlinor://native-agent") out.push_back(e.payload);
        return out;
    }
    // The run events sent to "main" up to and including the first whose type is
    // one of `types`, waiting for it at most `timeout`; without one by then, all
    // events sent (and the caller's check of the last one fails).
    std::vector<nlohmann::json> events_until(std::vector<std::string> types,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto ours = [](const platform::shell::HeadlessBackend::EmittedEvent& e) {
            return e.window == "main" && e.event == "tavlinor://native-agent";
        };
        auto taken = backend->take_events_until(
            [&](const auto& e) {
                if (!ours(e)) return false;
                const std::string type = e.payload.value("type", "");
                return std::find(types.begin(), types.end(), type) != types.end();
            },
            std::chrono::steady_clock::now() + timeout);
        std::vector<nlohmann::json> out;
        for (auto& e : taken)
            if (ours(e)) out.push_back(std::move(e.payload));
        return out;
    }
};

}  // namespace worker_test
