#pragma once
// Test support: the fake web server on 127.0.0.1 (HTTPS, port 0) with a
// self-signed certificate for the public host names the tests fetch, and the
// documented overrides that point those names at it.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/certificates.hpp"
#include "support/child_process.hpp"

namespace web_fetch_test {

inline const std::vector<std::string> kFakeHosts = {"fetch.example.com", "html.duckduckgo.com", "api.met.no",
                                                     "nominatim.openstreetmap.org"};

inline std::filesystem::path temp_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("tavlinor-web-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fake server as a child process; while it lives, TAVLINOR_ENDPOINTS
// points every fake host at it and TAVLINOR_EXTRA_CA trusts its certificate.
class FakeWeb {
public:
    FakeWeb() : dir_(temp_dir("server")) {
        std::vector<std::string> names;
        for (const auto& h : kFakeHosts) names.push_back("DNS:" + h);
        auto made = test_support::make_certificate(dir_, "web", names, "fake web");
        auto cert = made.cert_pem, key = made.key_pem;
        set_script(nlohmann::json::object());
        std::vector<std::string> args{"python3",
                                      std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_web_server/fake_web_server.py",
                                      "--script", (dir_ / "script.json").string(), "--log",
                                      (dir_ / "requests.jsonl").string(), "--cert", cert.string(), "--key",
                                      key.string()};
        child_ = std::make_unique<test_support::ChildProcess>(std::move(args));
        port_ = test_support::read_port_line(*child_, "LISTENING ", "fake web server");
        child_->close_stdout();

        nlohmann::json endpoints = nlohmann::json::object();
        for (const auto& h : kFakeHosts) endpoints["web:" + h] = "https://127.0.0.1:" + std::to_string(port_);
        write_file(dir_ / "endpoints.json", endpoints.dump());
        ::setenv("TAVLINOR_ENDPOINTS", (dir_ / "endpoints.json").c_str(), 1);
        ::setenv("TAVLINOR_EXTRA_CA", cert.c_str(), 1);
    }
    ~FakeWeb() {
        ::unsetenv("TAVLINOR_ENDPOINTS");
        ::unsetenv("TAVLINOR_EXTRA_CA");
        child_->terminate();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeWeb(const FakeWeb&) = delete;
    FakeWeb& operator=(const FakeWeb&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    void set_script(const nlohmann::json& script) { write_file(dir_ / "script.json", script.dump()); }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_file(dir_ / "requests.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<test_support::ChildProcess> child_;
    int port_ = 0;
};

}  // namespace web_fetch_test
