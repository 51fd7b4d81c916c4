#pragma once
// Content digests as the stores and fingerprints write them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// A streaming SHA-256 for inputs read piece by piece (model files).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    // The digest of everything fed so far, as 64 lower-case hex digits.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace base
