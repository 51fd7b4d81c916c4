// The strict and lenient JSON readers: never crash, and a value read strictly
// and written again (compact and pretty) reads back equal.
#include <cstdint>

#include "base/json_record.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto text = as_text(data, size);
    auto strict = base::json::parse_strict(text);
    auto lenient = base::json::parse_lenient(text);
    if (!strict) return 0;
    FUZZ_ASSERT(lenient.has_value(), "what the strict reader accepts the lenient one accepts");
    FUZZ_ASSERT(*lenient == *strict, "without duplicate keys both readers agree");
    for (auto style : {base::json::Style::compact, base::json::Style::pretty}) {
        auto written = base::json::dump(*strict, style);
        auto again = base::json::parse_strict(written);
        FUZZ_ASSERT(again.has_value(), "a written value reads back");
        FUZZ_ASSERT(*again == *strict, "a written value reads back equal");
        FUZZ_ASSERT(base::json::dump(*again, style) == written, "writing is stable");
    }
    return 0;
}
