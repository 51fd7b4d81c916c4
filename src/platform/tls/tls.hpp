#pragma once
// The one TLS helper: self-signed identities (the local server's per-launch
// identity, the certificates of test servers) and the trust stores the HTTP
// client installs (system roots plus TAVLINOR_EXTRA_CA, or one pinned
// certificate and nothing else).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::tls {

struct Identity {
    std::string cert_pem;
    std::string key_pem;  // PKCS #8
    std::string der;      // the certificate
};

struct IdentityOptions {
    std::string common_name = "127.0.0.1";
    // Subject alternative names in OpenSSL's form: "IP:127.0.0.1", "DNS:localhost".
    std::vector<std::string> alt_names = {"IP:127.0.0.1"};
};

// A fresh P-256 key and a self-signed certificate for it: a random 128-bit
// serial, valid from 1 January 1975 to 1 January 4096 (00:00 UTC).
Result<Identity> self_signed(const IdentityOptions& options = {});

// Writes the identity as two PEM files (the key file 0600).
Status write_pem_files(const Identity& identity, const std::filesystem::path& cert_pem,
                       const std::filesystem::path& key_pem);

// Trust set-up of an OpenSSL SSL_CTX (passed untyped to keep OpenSSL out of
// this header). The store is replaced by one holding only the certificate
// `der` (partial chains allowed, so the leaf itself is the anchor).
Status trust_only(void* ssl_ctx, std::string_view der);
// The system's roots (OpenSSL's default locations) plus every certificate of
// the PEM file TAVLINOR_EXTRA_CA names, when it names one.
Status trust_system_and_extra(void* ssl_ctx);

// True when `der` is exactly one DER-encoded certificate.
bool valid_certificate_der(std::string_view der);

}  // namespace platform::tls
