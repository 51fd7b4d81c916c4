#pragma once
// Test support: starts the fake chat-completions server on 127.0.0.1 with
// port 0, and makes self-signed loopback certificates.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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

// A self-signed certificate for 127.0.0.1 (IP and DNS names), as PEM files and DER.
struct Certificate {
    std::filesystem::path cert_pem, key_pem;
    std::string der;
};

inline Certificate make_certificate(const std::filesystem::path& dir, const std::string& name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand() + 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key, EVP_sha256());
    Certificate c{dir / (name + "-cert.pem"), dir / (name + "-key.pem"), {}};
    FILE* f = std::fopen(c.cert_pem.c_str(), "wb");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(c.key_pem.c_str(), "wb");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    c.der.assign(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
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
