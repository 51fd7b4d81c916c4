#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "features/local_runtime/api/local_model.hpp"
#include "core/vault/state.hpp"

namespace lm = support::local_model;
namespace fs = std::filesystem;

namespace {

class Readiness : public ::testing::Test {
protected:
    fs::path data = fs::temp_directory_path() /
                    ("tavlinor-readiness-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    types::StoragePaths paths;

    void SetUp() override {
        fs::remove_all(data);
        paths = *support::state::storage_paths_in(data);
        ::unsetenv("TAVLINOR_LOCAL_RUNTIME_PATH");
    }
    void TearDown() override { fs::remove_all(data); }

    fs::path program(const fs::path& rel, const std::string& script = "#!/bin/sh\necho 'version: 9496 (x)'\n") {
        fs::path p = paths.runtime / "llama.cpp" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << script;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
};

}  // namespace

TEST(BuildNumber, Forms) {
    EXPECT_EQ(lm::parse_build_number("9496"), 9496u);
    EXPECT_EQ(lm::parse_build_number("+12"), 12u);
    for (const char* bad : {"", "+", "-1", "12a", "4294967296"}) EXPECT_EQ(lm::parse_build_number(bad), std::nullopt) << bad;
}

TEST_F(Readiness, ProgramSearchAndBuildTexts) {
    EXPECT_EQ(lm::local_model_ready(paths, "gemma4-e4b").second, "Local runtime is not installed yet.");
    EXPECT_EQ(lm::local_model_ready(paths, "other").second, "Unsupported local model.");
    EXPECT_EQ(lm::local_model_ready(paths, "dazire-27d").second, "Install Bonsai first.");

    program("deep/llama-b9495/LLAMA-SERVER");
    EXPECT_EQ(*lm::local_runtime_incompatibility_detail(paths.runtime, " gemma4-e4b"),
              "Embedded runtime build b9495 is too old for Qwen3.5 4B. Reinstall or refresh the local runtime to fetch "
              "a newer llama.cpp build (requires at least b9496).");
    EXPECT_EQ(lm::local_runtime_incompatibility_detail(paths.runtime, "dazire-27d"), std::nullopt);
    fs::remove_all(paths.runtime / "llama.cpp");

    // A folder name that continues after the number: the program is asked.
    program("llama-b9496-extra/llama-server", "#!/bin/sh\necho 'version: abc'\necho 'version: 9496 (x)'\n");
    EXPECT_EQ(lm::local_runtime_incompatibility_detail(paths.runtime, "gemma4-e2b"), std::nullopt);
    fs::remove_all(paths.runtime / "llama.cpp");
    program("bin/llama-server", "#!/bin/sh\necho 'version: 9496' >&2\n");
    EXPECT_EQ(*lm::local_runtime_incompatibility_detail(paths.runtime, "gemma4-e2b"),
              "Could not determine the embedded runtime build for Gemma 4 E2B. Reinstall or refresh the local runtime "
              "to fetch a compatible llama.cpp build (requires at least b9496).");

    ::setenv("TAVLINOR_LOCAL_RUNTIME_PATH", (data / "missing").c_str(), 1);
    EXPECT_EQ(lm::local_runtime_binary_path(paths.runtime), paths.runtime / "llama.cpp" / "bin/llama-server");
    ::unsetenv("TAVLINOR_LOCAL_RUNTIME_PATH");
}

TEST_F(Readiness, FilePresenceRules) {
    program("llama-b9496/llama-server");
    EXPECT_EQ(lm::local_model_ready(paths, "gemma4-e2b").second,
              "Gemma 4 E2B model file is missing or has an unexpected type/size. Reinstall to repair it.");
    auto model = lm::local_model_file(paths, "gemma4-e2b");
    fs::create_directories(model.parent_path());
    std::ofstream(model) << "x";
    EXPECT_EQ(lm::local_model_ready(paths, "gemma4-e2b").second,
              "Gemma 4 E2B vision projector file is missing or has an unexpected type/size. Reinstall to repair it.");
    fs::create_symlink(model, lm::local_model_mmproj_file(paths, "gemma4-e2b"));  // a link is not a file
    EXPECT_FALSE(lm::local_model_assets_ready(paths, "gemma4-e2b"));
    fs::remove(lm::local_model_mmproj_file(paths, "gemma4-e2b"));
    std::ofstream(lm::local_model_mmproj_file(paths, "gemma4-e2b")) << "y";
    EXPECT_TRUE(lm::local_model_ready(paths, "gemma4-e2b").first);
    EXPECT_TRUE(lm::local_model_assets_ready(paths, "gemma4-e2b"));
    // The Standard model needs its exact pinned sizes.
    EXPECT_FALSE(lm::local_model_asset_present(paths, "gemma4-e4b", false));
}

TEST_F(Readiness, MetalStatusOnThisBuild) {
    auto s = native_mac_gguf::status_for_model(paths, "gemma4-e4b");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)["installed"], false);
    EXPECT_EQ((*s)["detail"].get<std::string>().size(), 405u);
    EXPECT_EQ(native_mac_gguf::status_for_model(paths, " gemma4-e4b").error(),
              "GGUF Metal supports only Standard and the coding model");
    EXPECT_EQ(native_mac_gguf::select_for_model(paths, "dazire-27d", true).error(),
              "Experimental Metal GGUF requires native-only Apple Silicon build.");
}
