// The model reply reader: a chat-completions body yields exactly one directive
// of a known kind, or a refusal with its reason; never a crash.
#include <cstdint>

#include "features/providers/api/agent_provider.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto text = as_text(data, size);
    auto directive = native_agent_provider::parse_completion(text);
    if (!directive) {
        FUZZ_ASSERT(!directive.error().empty(), "a refusal carries its reason");
    } else {
        FUZZ_ASSERT(directive->is_object(), "a directive is an object");
        auto type = directive->find("type");
        FUZZ_ASSERT(type != directive->end() && type->is_string(), "a directive names its kind");
        auto kind = type->get<std::string>();
        FUZZ_ASSERT(kind == "final" || kind == "tool" || kind == "report" || kind == "invalid",
                    "a directive is one of its four kinds");
    }
    // The prose readers on the raw text never throw either.
    (void)native_agent_provider::repaired_directive(text);
    (void)native_agent_provider::fenced_directive(text);
    (void)native_agent_provider::descriptor_call(text);
    (void)native_agent_provider::gemma_tool_call(text);
    return 0;
}
