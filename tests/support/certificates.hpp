#pragma once
// Self-signed certificates for the loopback test servers, made by the
// product's own TLS helper and written as PEM files.

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct Certificate {
    std::filesystem::path cert_pem, key_pem;
    std::string der;
};

// `dir`/<name>-cert.pem and `dir`/<name>-key.pem; by default for 127.0.0.1 and localhost.
Certificate make_certificate(const std::filesystem::path& dir, const std::string& name,
                             std::vector<std::string> alt_names = {"IP:127.0.0.1", "DNS:localhost"},
                             const std::string& common_name = "127.0.0.1");

}  // namespace test_support
