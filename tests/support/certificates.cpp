#include "support/certificates.hpp"

#include <stdexcept>

#include "platform/tls/tls.hpp"

namespace test_support {

Certificate make_certificate(const std::filesystem::path& dir, const std::string& name,
                             std::vector<std::string> alt_names, const std::string& common_name) {
    auto id = platform::tls::self_signed({common_name, std::move(alt_names)});
    if (!id) throw std::runtime_error(id.error());
    Certificate c{dir / (name + "-cert.pem"), dir / (name + "-key.pem"), id->der};
    if (auto written = platform::tls::write_pem_files(*id, c.cert_pem, c.key_pem); !written)
        throw std::runtime_error(written.error());
    return c;
}

}  // namespace test_support
