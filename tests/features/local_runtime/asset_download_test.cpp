#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "core/state/managed_state.hpp"
#include "features/local_runtime/api/asset_download.hpp"
#include "support/child_process.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
namespace lm = support::local_model;

namespace {

// The download host's stand-in, serving the files of one folder.
class FakeDownloads {
public:
    explicit FakeDownloads(const fs::path& dir)
        : child_({"python3", std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_download_server/fake_download_server.py",
                  "--dir", dir.string()}) {
        port_ = test_support::read_port_line(child_, "PORT", "fake download server");
        child_.close_stdout();
    }
    int port() const { return port_; }

private:
    test_support::ChildProcess child_;
    int port_ = 0;
};

class AssetDownload : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ad-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "served" / "m");
        fs::create_directories(root_ / "models");
        model_ = std::string(3 * 1000 * 1000 + 17, 'q');
        for (std::size_t i = 0; i < model_.size(); i += 4099) model_[i] = static_cast<char>('a' + i % 26);
        std::ofstream(root_ / "served" / "m" / "model.gguf", std::ios::binary) << model_;
        pin_ = lm::AssetPin{model_.size(), base::sha256_hex(model_)};
        server_ = std::make_unique<FakeDownloads>(root_ / "served");
        std::ofstream(root_ / "endpoints.json") << "{\"model_hub\": \"http://127.0.0.1:" << server_->port() << "\"}";
        ::setenv("TAVLINOR_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
        dest_ = root_ / "models" / "model.gguf";
        std::ofstream(root_ / "models" / "other.gguf") << "another model";
    }
    void TearDown() override {
        ::unsetenv("TAVLINOR_ENDPOINTS");
        server_.reset();
        fs::remove_all(root_);
    }

    void behave(const std::string& json) { std::ofstream(root_ / "served" / "behaviour.json") << json; }
    std::string url() { return *lm::model_hub_url("/m/model.gguf"); }
    Status install(const std::optional<lm::AssetPin>& pin) {
        return lm::install_verified_gguf_asset(url(), dest_, state_, "model", "Downloading Test model...", pin, 10, 40);
    }
    types::LocalModelInstallStatus status() { return state_.install_status.lock()->get(); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool requested() { return fs::exists(root_ / "served" / "requests.log"); }
    // The staging folders beside the destination, and everything in them.
    std::vector<fs::path> staged(const std::string& marker) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root_ / "models"))
            if (e.is_directory() && e.path().filename().string().find(".staging-") != std::string::npos)
                for (const auto& f : fs::directory_iterator(e.path()))
                    if (f.path().filename().string().find(marker) != std::string::npos) out.push_back(f.path());
        return out;
    }
    std::vector<fs::path> staged_partials() { return staged(".download-"); }
    bool partial_arrived() {
        return test_support::wait_until([&] {
            auto p = staged_partials();
            std::error_code ec;
            return !p.empty() && fs::file_size(p[0], ec) == 1000;
        });
    }
    // Nothing published, and the neighbour untouched.
    void expect_nothing_published() {
        EXPECT_FALSE(fs::exists(dest_));
        EXPECT_EQ(read(root_ / "models" / "other.gguf"), "another model");
    }

    fs::path root_;
    fs::path dest_;
    std::string model_;
    lm::AssetPin pin_;
    std::unique_ptr<FakeDownloads> server_;
    types::LocalRuntimeState state_;
};

TEST_F(AssetDownload, DownloadsVerifiesAndPublishesByHardLink) {
    ASSERT_TRUE(install(pin_));
    EXPECT_EQ(read(dest_), model_);
    struct stat st{};
    ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);  // the staged name is the second name, not a copy
    auto s = status();
    EXPECT_EQ(s.phase, "model");
    EXPECT_EQ(s.detail, "Verifying download: 3000017/3000017 bytes");
    EXPECT_EQ(s.progress_percent, 10);
    EXPECT_EQ(read(root_ / "served" / "requests.log"), "GET /m/model.gguf\n");
    // Present and passing its pin: nothing is fetched again.
    fs::remove(root_ / "served" / "requests.log");
    ASSERT_TRUE(install(pin_));
    EXPECT_FALSE(requested());
    EXPECT_EQ(status().detail, "Verifying installed model: 3000017/3000017 bytes");
}

TEST_F(AssetDownload, ProgressFollowsTheDeclaredLengthAndEndsComplete) {
    behave(R"({"/m/model.gguf": {"chunk": 65536}})");
    const fs::path target = root_ / "direct" / "model.gguf";
    ASSERT_TRUE(lm::download_to_path(url(), target, state_, "vision", "Downloading Test vision projector...", 50, 20));
    EXPECT_EQ(read(target), model_);
    auto s = status();
    EXPECT_EQ(s.detail, "Downloading Test vision projector... complete.");
    EXPECT_EQ(s.progress_percent, 70);
    EXPECT_FALSE(s.phase_progress_percent);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "direct"), fs::directory_iterator()), 1);
}

TEST_F(AssetDownload, APresentUnpinnedFileCountsAsInstalled) {
    std::ofstream(dest_) << "";
    ASSERT_TRUE(install(std::nullopt));
    EXPECT_FALSE(requested());
    EXPECT_EQ(read(dest_), "");
}

TEST_F(AssetDownload, APresentFileFailingItsPinIsQuarantinedAndReplaced) {
    std::ofstream(dest_) << "truncated";
    ASSERT_TRUE(install(pin_));
    EXPECT_EQ(read(dest_), model_);
    int quarantined = 0;
    for (const auto& e : fs::directory_iterator(root_ / "models"))
        if (e.path().filename().string().starts_with("model.gguf.corrupt-")) {
            EXPECT_EQ(read(e.path() / "model.gguf"), "truncated");
            ++quarantined;
        }
    EXPECT_EQ(quarantined, 1);
}

TEST_F(AssetDownload, BadDownloadsPublishNothing) {
    base::ScopedManualClock clock;  // names the staging folder
    const std::string staged =
        (root_ / "models" / ("model.staging-" + std::to_string(::getpid()) + "-1800000000000000000") / "model.gguf")
            .string();
    const std::string retained = "; retries do not resume it and use additional disk space.";
    struct Case {
        std::string behaviour;
        std::string error_start;
        bool partial_kept;
    } cases[] = {
        {R"({"status": 404})", "Download failed for " + staged + " with status 404 Not Found.", false},
        {R"({"redirect": "http://127.0.0.1:1/elsewhere"})",
         "Download connection failed; source URL and credentials withheld.", false},
        {R"({"cut": 1000})", "Download read failed. Partial retained at " + staged.substr(0, staged.size() - 4) +
                                 "download-", true},
        {R"({"extra": 5})", "Model asset size mismatch: expected 3000017, found 3000022.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        behave("{\"/m/model.gguf\": " + c.behaviour + "}");
        auto r = install(pin_);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        if (c.partial_kept) {
            EXPECT_TRUE(r.error().ends_with(retained)) << r.error();
        }
        expect_nothing_published();
        EXPECT_EQ(!staged_partials().empty(), c.partial_kept);
        fs::remove_all(fs::path(staged).parent_path());  // the next case reuses the manual clock's name
    }
    // The wrong digest: the staged copy stays for inspection, nothing is published.
    behave("{}");
    lm::AssetPin wrong = pin_;
    wrong.sha256[0] = wrong.sha256[0] == '0' ? '1' : '0';
    auto r = install(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Model asset SHA256 mismatch; refusing to activate it.");
    expect_nothing_published();
    EXPECT_EQ(read(staged), model_);
}

TEST_F(AssetDownload, EachAttemptUsesANewStagingFolderAndLeavesTheOldOne) {
    behave(R"({"/m/model.gguf": {"cut": 1000}})");
    ASSERT_FALSE(install(pin_));
    auto first = staged_partials();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(fs::file_size(first[0]), 1000u);
    behave("{}");
    ASSERT_TRUE(install(pin_));
    EXPECT_EQ(read(dest_), model_);
    EXPECT_EQ(fs::file_size(first[0]), 1000u);
    EXPECT_EQ(staged("model.gguf").size(), 1u);  // only the second attempt reached its staged name
}

TEST_F(AssetDownload, ALinkThatAppearedAtTheDestinationIsNeverReplaced) {
    fs::create_symlink(root_ / "nowhere", dest_);  // absent to a metadata query, present to a link
    auto r = install(pin_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Cannot activate verified model without overwriting another install: "))
        << r.error();
    EXPECT_TRUE(fs::is_symlink(dest_));
    EXPECT_EQ(fs::read_symlink(dest_), root_ / "nowhere");
    EXPECT_EQ(read(staged("model.gguf").at(0)), model_);
}

TEST_F(AssetDownload, ASilentServerTimesOutAndACancelKeepsThePartial) {
    behave(R"({"/m/model.gguf": {"stall": 1000}})");
    {
        base::ScopedManualClock clock;
        auto run = std::async(std::launch::async, [&] { return install(pin_); });
        if (!partial_arrived()) {
            state_.install_cancel_requested.store(true);  // never leave the install waiting
            run.wait();
            FAIL() << "the first 1000 bytes never arrived";
        }
        // The install may still be between writing the chunk and starting its
        // next wait: move time on until the wait it started has run out.
        for (int i = 0; i < 3 && run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
            clock->advance(std::chrono::seconds(91));
            test_support::wait_until(
                [&] { return run.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                std::chrono::seconds(3));
        }
        if (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            state_.install_cancel_requested.store(true);
            run.wait();
            FAIL() << "the silent download never timed out";
        }
        auto r = run.get();
        ASSERT_FALSE(r);
        const std::string partial = staged_partials().at(0).string();
        EXPECT_EQ(r.error(), "Download timed out while waiting for network data. Partial retained at " + partial +
                                 "; retries do not resume it and use additional disk space.");
        expect_nothing_published();
    }
    fs::remove_all(root_ / "models");
    fs::create_directories(root_ / "models");
    std::ofstream(root_ / "models" / "other.gguf") << "another model";
    auto run = std::async(std::launch::async, [&] { return install(pin_); });
    EXPECT_TRUE(partial_arrived());
    state_.install_cancel_requested.store(true);
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Local model installation was canceled.");
    const std::string partial = staged_partials().at(0).string();
    auto s = status();
    EXPECT_EQ(s.phase, "cancelled-partial");
    EXPECT_EQ(s.detail, "Installation cancelled. Partial download retained at " + partial +
                            " (1000 bytes). It is not resumed automatically; repeated attempts use additional disk "
                            "space.");
    EXPECT_EQ(s.progress_percent, 10);
    expect_nothing_published();
    // A raised flag stops the next install at once.
    auto again = install(pin_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Local model installation was canceled.");
}

}  // namespace
