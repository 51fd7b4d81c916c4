// The URL parser: never crashes, and a parsed URL's serialisation parses to
// the same serialisation again (the parser is idempotent).
#include <cstdint>

#include "base/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto text = as_text(data, size);
    auto url = base::url::parse(text);
    if (!url) return 0;
    auto written = url->serialize();
    auto again = base::url::parse(written);
    FUZZ_ASSERT(again.has_value(), "a serialised URL parses again");
    FUZZ_ASSERT(again->serialize() == written, "serialising a parsed URL is stable");
    FUZZ_ASSERT(again->host == url->host && again->port == url->port, "host and port survive");
    (void)base::url::form_parse(url->query.value_or(""));
    return 0;
}
