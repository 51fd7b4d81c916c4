#pragma once
// What every fuzz target shares: a reader's invariant that does not hold is a
// finding, reported with the input's own text so the crash file explains it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_ASSERT(cond, what)                                                   \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "invariant broken: %s (%s)\n", what, #cond);     \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
