// Declared records read strictly from text, as stored files and as request
// records (the start requests as the command glue binds them): never crash, and a record read and written again reads back equal.
#include <cstdint>

#include "base/json_record.hpp"
#include "features/shell/api/gateway_connectors.hpp"
#include "features/shell/api/gateway_system_run.hpp"
#include "features/launch/api/start_request.hpp"
#include "fuzz_support.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
    for (auto options : {base::json::kStoredFile, base::json::kRequest}) {
        auto read = base::json::from_text<T>(text, options);
        if (!read) {
            FUZZ_ASSERT(!read.error().empty(), "a refusal carries its reason");
            continue;
        }
        auto written = base::json::to_text(*read);
        auto again = base::json::from_text<T>(written, options);
        FUZZ_ASSERT(again.has_value(), "a written record reads back");
        FUZZ_ASSERT(base::json::to_text(*again) == written, "a written record reads back equal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the record shape, the rest is the document.
    auto text = as_text(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0: round_trip<types::SystemRunRequest>(text); break;
    case 1: round_trip<types::SystemRunListResult>(text); break;
    case 2: round_trip<types::GitHubConnectorState>(text); break;
    case 3: round_trip<types::TelegramConnectorState>(text); break;
    case 4: round_trip<native_agent::NativeStartRequest>(text); break;
    default: round_trip<native_agent::NativeWorkerStartRequest>(text); break;
    }
    return 0;
}
