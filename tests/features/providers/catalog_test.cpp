#include <gtest/gtest.h>

#include <sys/stat.h>

#include "features/providers/fake_servers.hpp"
#include "features/providers/api/catalog.hpp"
#include "features/providers/api/agent_provider_budget.hpp"
#include "features/providers/api/agent_settings.hpp"
#include "core/vault/state.hpp"

namespace catalog = providers::catalog;
using nlohmann::json;

namespace {

class Catalog : public ::testing::Test {
protected:
    std::filesystem::path data = test_support::temp_dir("catalog");
    types::StoragePaths paths = *support::state::storage_paths_in(data);
    void TearDown() override { std::filesystem::remove_all(data); }

    std::string settings_bytes() const { return test_support::read_file(paths.settings_file); }
    void write_settings(const std::string& text) const { test_support::write_file(paths.settings_file, text); }
};

const char* kDefaultFile =
    "{\n  \"activeModelId\": \"gemma4-e4b\",\n  \"floatingPetEnabled\": true,\n  \"floatingPetX\": null,\n"
    "  \"floatingPetY\": null\n}";

}  // namespace

TEST(ModelIds, ClassesAndNormalisation) {
    struct Case {
        const char* id;
        bool cloud, local, selectable;
        std::optional<std::string> normalised;
    } cases[] = {
        {"gpt-5", true, false, false, "gpt-5"},
        {" gpt-5.4-mini ", true, false, false, "gpt-5.4-mini"},
        {"gemma4-e4b", false, true, true, "gemma4-e4b"},
        {"gemma4-e2b", false, true, true, "gemma4-e4b"},
        {"dazire-27d", false, true, false, "gemma4-e4b"},
        {"gemma4-12b", false, false, false, "gemma4-e4b"},
        {"GPT-5", false, false, false, std::nullopt},
        {"", false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog::is_openai_model_id(c.id), c.cloud) << c.id;
        EXPECT_EQ(catalog::is_local_model_id(c.id), c.local) << c.id;
        EXPECT_EQ(catalog::local_model_selectable(c.id), c.selectable) << c.id;
        EXPECT_EQ(catalog::normalized_model_id(c.id), c.normalised) << c.id;
    }
}

TEST_F(Catalog, MissingFileIsCreatedWithExactDefaults) {
    auto s = catalog::load_app_settings(paths);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, (catalog::AppSettings{"gemma4-e4b", true, std::nullopt, std::nullopt}));
    EXPECT_EQ(settings_bytes(), kDefaultFile);
}

TEST_F(Catalog, StoredIdsNormaliseToTheStandardModel) {
    for (const char* id : {"gpt-5.4-mini", "gpt-5", "dazire-27d", "gemma4-e2b", "gemma4-12b", "something-else"}) {
        write_settings(json{{"activeModelId", id}, {"floatingPetX", 5}}.dump());
        auto s = catalog::load_app_settings(paths);
        ASSERT_TRUE(s.has_value()) << id;
        EXPECT_EQ(s->active_model_id, "gemma4-e4b") << id;
        EXPECT_EQ(s->floating_pet_x, 5);
        EXPECT_EQ(json::parse(settings_bytes())["activeModelId"], "gemma4-e4b") << id;
    }
}

TEST_F(Catalog, SpacedStandardIdIsKeptAndNotRewritten) {
    const std::string text = R"({"activeModelId":"  gemma4-e4b  ","extra":1})";
    write_settings(text);
    auto s = catalog::load_app_settings(paths);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->active_model_id, "  gemma4-e4b  ");
    EXPECT_TRUE(s->floating_pet_enabled);
    EXPECT_EQ(settings_bytes(), text);
    EXPECT_EQ(catalog::build_model_state(paths)->active_model_id, "gemma4-e4b");
    // The unknown key disappears and the missing one appears on the next save.
    ASSERT_TRUE(catalog::save_app_settings(paths, *s).has_value());
    EXPECT_EQ(settings_bytes(),
              "{\n  \"activeModelId\": \"  gemma4-e4b  \",\n  \"floatingPetEnabled\": true,\n  \"floatingPetX\": null,\n"
              "  \"floatingPetY\": null\n}");
}

TEST_F(Catalog, DamagedFilesAreReportedAndLeftUntouched) {
    for (std::string text : {std::string(R"({"activeModelId":"gemma4-e4b","floatingPetX":2147483648})"),
                             std::string(R"({"activeModelId":"gemma4-e4b","floatingPetX":"1"})"),
                             std::string(R"({"floatingPetEnabled":true})"),
                             std::string(R"({"activeModelId":"a","activeModelId":"b"})"), std::string(""),
                             std::string(R"({"activeModelId":"gemma4-e4b")")}) {
        write_settings(text);
        for (int i = 0; i < 2; ++i) {
            auto s = catalog::load_app_settings(paths);
            ASSERT_FALSE(s.has_value()) << text;
            EXPECT_EQ(s.error().rfind("Failed to parse app settings: ", 0), 0u) << s.error();
        }
        EXPECT_EQ(settings_bytes(), text);
        // The budget falls back to the small one; the status fails with the same text.
        EXPECT_EQ(native_agent_provider::history_byte_budget(paths), 2816u);
    }
    write_settings(R"({"floatingPetEnabled":true})");
    EXPECT_EQ(catalog::load_app_settings(paths).error(),
              "Failed to parse app settings: missing field `activeModelId` at line 1 column 27");
}

TEST_F(Catalog, ModelStateWithoutInstalledFiles) {
    auto state = catalog::build_model_state(paths);
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_EQ(state->options.size(), 1u);
    const auto& o = state->options[0];
    EXPECT_EQ(state->active_model_id, "gemma4-e4b");
    EXPECT_EQ(state->active_label, "Qwen3.5 4B");
    EXPECT_TRUE(o.selected);
    EXPECT_FALSE(o.ready);
    EXPECT_FALSE(o.assets_ready);
    EXPECT_EQ(o.detail, "Local runtime is not installed yet.");
    auto npu = catalog::model_option_entries(state->options, paths, true, json::object());
    EXPECT_EQ(npu[0]["label"], "Gemma 4 E4B (NPU)");
    auto metal = catalog::model_option_entries(state->options, paths, false, json{{"selected", true}, {"installed", true}});
    EXPECT_EQ(metal[0], (json{{"id", "gemma4-e4b"}, {"label", "Qwen3.5 4B"}, {"provider", "local"},
                              {"assetsReady", true}, {"selectable", true}, {"configured", true}}));
}

TEST_F(Catalog, ConcurrentSavesAndLoadsNeverSeeATornFile) {
    ASSERT_TRUE(catalog::load_app_settings(paths).has_value());
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                catalog::AppSettings s{"gemma4-e4b", (i % 2) == 0, t * 1000 + i, std::nullopt};
                if (!catalog::save_app_settings(paths, s)) failed = true;
                if (!catalog::load_app_settings(paths)) failed = true;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed);
}

TEST_F(Catalog, ProviderSelectStoresTheNormalisedId) {
    namespace settings = native_agent_settings;
    EXPECT_EQ(settings::native_provider_select(paths, "nope").error(), "Unsupported native provider model.");
    for (const char* id : {"dazire-27d", "gpt-5", "gpt-5.4-mini"})
        EXPECT_EQ(settings::native_provider_select(paths, id).error(), "Selected model is unavailable on this device.");
    EXPECT_FALSE(std::filesystem::exists(paths.settings_file));
    auto status = settings::native_provider_select(paths, "gemma4-e2b");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(json::parse(settings_bytes())["activeModelId"], "gemma4-e4b");
    EXPECT_EQ((*status)["activeModelId"], "gemma4-e4b");
    EXPECT_EQ((*status)["localPngBackend"]["minimumAvailableMemoryMiB"], 8192);
    EXPECT_EQ((*status)["apiKeyConfigured"], false);
    EXPECT_EQ((*status)["pngAttachmentSupported"], false);
    EXPECT_EQ((*status)["sharedExecution"], (json{{"owner", "idle"}, {"uncertain", false}}));
    EXPECT_EQ((*status)["models"].size(), 1u);
    EXPECT_EQ((*status)["experimentalGguf"]["supported"], false);
    EXPECT_EQ((*status)["codingModel"]["modelId"], "dazire-27d");
}

TEST_F(Catalog, DiagnosticsReportsNullsItDoesNotMeasure) {
    auto d = native_agent_provider::runtime_diagnostics(paths);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)["modelId"], "gemma4-e4b");
    EXPECT_TRUE((*d)["installedMemoryMiB"].is_null());
    EXPECT_TRUE((*d)["lastChatInference"].is_null());
    EXPECT_EQ(native_agent_provider::history_byte_budget(paths), 2816u);
}
