#include "platform/tls/tls.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/endpoints.hpp"

namespace platform::tls {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

CertPtr from_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return cert;
}

Status write_private(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return base::fail("cannot write " + path.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return base::fail("cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return base::ok();
}

}  // namespace

Result<Identity> self_signed(const IdentityOptions& options) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    CertPtr x(X509_new());
    auto failed = [] { return base::fail(std::string("cannot generate a TLS identity")); };
    if (!key || !x || X509_set_version(x.get(), 2) != 1) return failed();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return failed();
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    if (!serial_ok) return failed();
    if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") ||
        !ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z"))
        return failed();
    if (X509_set_pubkey(x.get(), key.get()) != 1) return failed();
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1)
        return failed();
    if (!options.alt_names.empty()) {
        std::string san;
        for (const auto& n : options.alt_names) san += (san.empty() ? "" : ",") + n;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
        if (!ext) return failed();
        int added = X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
        if (added != 1) return failed();
    }
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return failed();

    Identity id;
    std::unique_ptr<BIO, BioFree> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
    if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
        PEM_write_bio_PKCS8PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failed();
    id.cert_pem = bio_text(cb.get());
    id.key_pem = bio_text(kb.get());
    unsigned char* der = nullptr;
    int len = i2d_X509(x.get(), &der);
    if (len <= 0) return failed();
    id.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return id;
}

Status write_pem_files(const Identity& identity, const std::filesystem::path& cert_pem,
                       const std::filesystem::path& key_pem) {
    TRY(write_private(cert_pem, identity.cert_pem, 0644));
    return write_private(key_pem, identity.key_pem, 0600);
}

bool valid_certificate_der(std::string_view der) { return from_der(der) != nullptr; }

Status trust_only(void* ssl_ctx, std::string_view der) {
    CertPtr cert = from_der(der);
    if (!cert) return base::fail(std::string("the pinned certificate is not valid DER"));
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_add_cert(store, cert.get()) != 1) {
        X509_STORE_free(store);
        return base::fail(std::string("cannot build the pinned trust store"));
    }
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return base::ok();
}

Status trust_system_and_extra(void* ssl_ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // OpenSSL's default file and folder (SSL_CERT_FILE / SSL_CERT_DIR when set).
    if (X509_STORE_set_default_paths(store) != 1) {
        ERR_clear_error();
        return base::fail(std::string("cannot load the system's trusted roots"));
    }
    auto extra = platform::endpoints::extra_ca_file();
    if (!extra) return base::ok();
    FILE* f = std::fopen(extra->c_str(), "rb");
    if (!f) return base::fail("cannot read TAVLINOR_EXTRA_CA " + extra->string());
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    std::fclose(f);
    return base::ok();
}

}  // namespace platform::tls
