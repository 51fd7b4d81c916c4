#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "core/vault/state.hpp"
#include "features/shell/storage_fixture.hpp"

namespace {

using namespace shell_test;
using ::testing::StartsWith;

const char* const kFolders[] = {
    "gateway", "memories", "skills", "workflows", "tasks", "task-sessions",
    "conversation-notes", "models", "runtime", "uploads", "gateway/managed-browser",
};

using StoragePaths = TempFolder;

TEST_F(StoragePaths, FirstRunCreatesAPrivateVaultWithItsElevenFoldersAndNoFiles) {
    auto paths = support::state::storage_paths();
    ASSERT_TRUE(paths) << paths.error();

    const fs::path vault = dir() / "data" / "ai.tavlinor.desktop" / "vault";
    EXPECT_EQ(paths->root, vault);
    EXPECT_EQ(mode_of(vault), 0700u);
    for (const char* folder : kFolders) EXPECT_TRUE(fs::is_directory(vault / folder)) << folder;
    EXPECT_EQ(std::distance(fs::directory_iterator(vault), fs::directory_iterator()), 10);

    const types::StoragePaths expected{
        .root = vault,
        .memories = vault / "memories",
        .skills = vault / "skills",
        .workflows = vault / "workflows",
        .models = vault / "models",
        .runtime = vault / "runtime",
        .memory_hub_file = vault / "memory-hub.json",
        .gateway_runtime_file = vault / "gateway" / "runtime-state.json",
        .system_runs_file = vault / "gateway" / "system-runs.json",
        .managed_browser = vault / "gateway" / "managed-browser",
        .settings_file = vault / "settings.json",
        .runtime_events_file = vault / "runtime-events.json",
        .app_update_state_file = vault / "app-update-state.json",
    };
    EXPECT_EQ(*paths, expected);
    for (const auto& file : {expected.memory_hub_file, expected.gateway_runtime_file,
                             expected.system_runs_file, expected.settings_file,
                             expected.runtime_events_file, expected.app_update_state_file}) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
}

TEST_F(StoragePaths, AVaultRemovedWhileRunningIsRecreatedByTheNextCall) {
    auto first = support::state::storage_paths_in(dir());
    ASSERT_TRUE(first) << first.error();
    fs::remove_all(first->root);

    auto second = support::state::storage_paths_in(dir());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    for (const char* folder : kFolders) EXPECT_TRUE(fs::is_directory(second->root / folder)) << folder;
}

TEST_F(StoragePaths, ConcurrentFirstCallsAllSucceed) {
    std::vector<std::thread> callers;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (!support::state::storage_paths_in(dir() / "fresh")) ++failures;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(fs::is_directory(dir() / "fresh" / "vault" / "gateway" / "managed-browser"));
}

TEST_F(StoragePaths, AnExistingVaultKeepsItsModeAndContent) {
    fs::create_directories(dir() / "vault");
    fs::permissions(dir() / "vault", fs::perms(0755));
    put(dir() / "vault" / "openai-api-key.json", "{}");

    ASSERT_TRUE(support::state::storage_paths_in(dir()));
    EXPECT_EQ(mode_of(dir() / "vault"), 0755u);
    EXPECT_EQ(get(dir() / "vault" / "openai-api-key.json"), "{}");
}

TEST_F(StoragePaths, StopsAtTheFirstFolderThatCannotBeCreated) {
    fs::create_directories(dir() / "vault");
    put(dir() / "vault" / "models", "not a folder");

    auto paths = support::state::storage_paths_in(dir());
    ASSERT_FALSE(paths);
    EXPECT_THAT(paths.error(), StartsWith("Failed to create models directory: "));
    EXPECT_THAT(paths.error(), ::testing::EndsWith("(os error 20)"));
    for (const char* before : {"gateway", "memories", "skills", "workflows", "tasks",
                               "task-sessions", "conversation-notes"}) {
        EXPECT_TRUE(fs::is_directory(dir() / "vault" / before)) << before;
    }
    for (const char* after : {"runtime", "uploads", "gateway/managed-browser"}) {
        EXPECT_FALSE(fs::exists(dir() / "vault" / after)) << after;
    }
}

TEST_F(StoragePaths, AFileNamedVaultFailsAtTheFirstFolderAndCreatesNothing) {
    put(dir() / "vault", "");
    auto paths = support::state::storage_paths_in(dir());
    ASSERT_FALSE(paths);
    EXPECT_THAT(paths.error(), StartsWith("Failed to create gateway directory: "));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(StoragePaths, AppDataFolderFollowsTheXdgRules) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/srv/data", "/home/u", "/srv/data/ai.tavlinor.desktop"},
        {nullptr, "/home/u", "/home/u/.local/share/ai.tavlinor.desktop"},
        {"", "/home/u", "/home/u/.local/share/ai.tavlinor.desktop"},
        {"relative/data", "/home/u", "/home/u/.local/share/ai.tavlinor.desktop"},
    };
    const char* home = std::getenv("HOME");
    const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    for (const auto& c : cases) {
        if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", c.home, 1);
        auto dir = platform::app_data_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    else ::unsetenv("HOME");
}

}  // namespace
