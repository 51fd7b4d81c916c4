#pragma once
// Semantic versions (major.minor.patch, pre-release and build parts) and their
// precedence, for deciding whether an offered update is newer.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers after '-'
    std::string build;             // ignored for precedence
};

Result<Version> parse(std::string_view text);
// Precedence as semantic versioning defines it; the build part does not count.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace platform::semver
