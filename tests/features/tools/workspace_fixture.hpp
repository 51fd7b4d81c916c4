#pragma once
// A private workspace folder for the built-in tools' tests: `root_` (0700)
// inside `base_` (0700), both removed after the test.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tools_test {

class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = std::filesystem::temp_directory_path() / ("tavlinor-" + std::string(test->test_suite_name()) + "-" +
                                                          std::to_string(::getpid()) + "-" + test->name());
        std::filesystem::remove_all(base_);
        root_ = base_ / "ws";
        std::filesystem::create_directories(root_);
        ::chmod(base_.c_str(), 0700);
        ::chmod(root_.c_str(), 0700);
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    // Writes `content` to `rel` under the workspace, making its folders.
    void put(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }

    std::filesystem::path base_, root_;
};

}  // namespace tools_test
