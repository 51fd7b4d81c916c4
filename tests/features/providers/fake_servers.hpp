#pragma once
// Test support: starts the fake chat-completions server on 127.0.0.1 with
// port 0 (certificates: support/certificates.hpp).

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

namespace test_support {

inline std::filesystem::path temp_dir(const std::string& name) {
    auto base = std::filesystem::temp_directory_path() /
                ("tavlinor-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(base);
    return base;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The fake chat server as a child process; stopped when this goes away.
class FakeChatServer {
public:
    explicit FakeChatServer(const std::filesystem::path& dir, const nlohmann::json& script = nlohmann::json::object(),
                            const Certificate* tls = nullptr, std::vector<std::string> extra = {})
        : script_(dir / "script.json"), log_(dir / "requests.jsonl"), tls_(tls != nullptr) {
        std::filesystem::create_directories(dir);
        set_script(script);
        std::vector<std::string> args{"python3", std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_chat_server/fake_chat_server.py",
                                      "--script", script_.string(), "--log", log_.string()};
        if (tls) {
            args.insert(args.end(), {"--cert", tls->cert_pem.string(), "--key", tls->key_pem.string()});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<ChildProcess>(std::move(args));
        port_ = read_port_line(*child_, "LISTENING ", "fake server");
        child_->close_stdout();
    }
    ~FakeChatServer() { child_->terminate(); }
    FakeChatServer(const FakeChatServer&) = delete;
    FakeChatServer& operator=(const FakeChatServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/v1/chat/completions", const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
    }
    void set_script(const nlohmann::json& script) { write_file(script_, script.dump()); }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    std::filesystem::path script_, log_;
    bool tls_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

}  // namespace test_support
