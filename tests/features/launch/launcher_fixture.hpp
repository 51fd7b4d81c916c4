#pragma once
// A headless application with a "main" window whose page is the main page,
// a vault (under XDG_DATA_HOME, where the launchers find it) holding the
// pinned stand-in model, and the stand-in local server program: runs that a
// launcher starts go to their end against the scripted reply.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "core/run/run_slot.hpp"
#include "core/state/managed_state.hpp"
#include "core/vault/state.hpp"
#include "features/local_runtime/api/mac_gguf.hpp"
#include "features/providers/fake_servers.hpp"
#include "platform/shell/headless.hpp"
#include "support/wait.hpp"

namespace launch_test {

using nlohmann::json;

inline constexpr const char* kModelText = "GGUF fake model for tests\n";
inline const native_mac_gguf::AssetSpec kTestAssets[] = {
    {"gemma4-e4b", "qwen3.5-4b-q4_k_m.gguf", 26, "31fd8792712443bc25ed5bd9befa8cb1efefd92db4007ff2a8b31cdb82567b3e",
     "native-mac-gguf-experiment-v1", "runtime/llama-b9496/llama-server"},
};

class Launcher : public ::testing::Test {
protected:
    std::filesystem::path home = test_support::temp_dir("launcher");
    types::StoragePaths paths;
    std::shared_ptr<platform::shell::HeadlessBackend> backend;
    platform::shell::App app;

    void SetUp() override {
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        auto resolved = support::state::storage_paths();
        ASSERT_TRUE(resolved) << resolved.error();
        paths = *resolved;
        auto install = paths.root / "native-mac-gguf-experiment-v1";
        std::filesystem::create_directories(install);
        test_support::write_file(install / "qwen3.5-4b-q4_k_m.gguf", kModelText);
        native_mac_gguf::use_asset_table(kTestAssets);
        ::setenv("TAVLINOR_LOCAL_RUNTIME_PATH",
                 (std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_inference_server/fake_inference_server.py").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_ARGS", (home / "args.json").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_LOG", (home / "log.jsonl").c_str(), 1);
        ::setenv("TAVLINOR_FAKE_SCRIPT", (home / "script.json").c_str(), 1);
        test_support::write_file(home / "script.json",
                                 json{{"default", {{"directive", {{"type", "final"}, {"text", "done here"}}}}}}.dump());
        platform::shell::HeadlessBackend::Options o;
        o.app_data_dir = home / "app";
        backend = std::make_shared<platform::shell::HeadlessBackend>(o);
        platform::shell::Builder b;
        run::register_managed_state(b);
        auto built = b.build(backend, {run::main_window_config()});
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }
    void TearDown() override {
        // Leave an idle slot behind, and no worker still writing into the vault.
        native_agent_core::RunRef left;
        if (auto guard = native_agent::ACTIVE.lock(); guard && guard->get() && *guard->get()) left = *guard->get();
        if (left) {
            left->request_cancel();
            wait_finished(left);
            left->finish();
        }
        // Other suites of this binary expect an empty slot.
        if (auto guard = native_agent::ACTIVE.lock()) guard->get().reset();
        native_agent::SETTINGS_BUSY.store(false);
        // A worker's last writes (its "done" and the origin's close) follow the
        // finished flag: none may still run when the folder goes or the process ends.
        auto& pool = base::blocking_pool();
        EXPECT_TRUE(test_support::wait_until([&] { return pool.queued() == 0 && pool.idle() == pool.threads(); },
                                             std::chrono::seconds(30)))
            << "a worker task was still running 30 s after the test";
        native_mac_gguf::evict_parked();
        std::filesystem::remove_all(home);
    }

    // Bounded: the run's worker ends within the limit or the test fails.
    static bool wait_finished(const native_agent_core::RunRef& run,
                              std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!run->finished.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    // Puts a record into the slot as if another launcher had claimed it.
    static native_agent_core::RunRef occupy(native_agent_core::RunKind kind = native_agent_core::RunKind::main) {
        auto run = std::make_shared<native_agent_core::NativeRun>(base::uuid_v4(), kind);
        auto guard = native_agent::ACTIVE.lock();
        EXPECT_TRUE(guard);
        guard->get() = run;
        return run;
    }
    static native_agent_core::RunRef slot_run() {
        auto guard = native_agent::ACTIVE.lock();
        if (!guard || !guard->get()) return nullptr;
        return *guard->get();
    }

    // The run's events up to its "done", which the worker emits after it has
    // set the finished flag; bounded like wait_finished.
    std::vector<json> events_until_done(const std::string& run_id,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::vector<json> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto& e : run_events(run_id)) out.push_back(std::move(e));
            if ((!out.empty() && out.back().value("type", "") == "done") || std::chrono::steady_clock::now() > deadline)
                return out;
            std::this_thread::yield();
        }
    }

    std::vector<json> run_events(const std::string& run_id) {
        std::vector<json> out;
        for (auto& e : backend->take_events())
            if (e.window == "main" && e.event == "tavlinor://native-agent" && e.payload.value("runId", "") == run_id)
                out.push_back(e.payload);
        return out;
    }
};

}  // namespace launch_test
