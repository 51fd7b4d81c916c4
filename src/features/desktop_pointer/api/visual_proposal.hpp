#pragma once
// The reduced frame of a screen capture that may be sent to a model: scaled to
// fit 512 x 512 pixels (then 384, then 256 when the encoding does not fit its
// 192 KiB budget), 8-bit RGB, a fresh PNG without metadata.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace native_visual_proposal {

inline constexpr std::size_t kEncodedBudget = 192 * 1024;

struct Frame {
    std::string data_url;  // "data:image/png;base64," + the PNG
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string sha256;    // of the PNG bytes, lower-case hex
};

// `png` must decode to exactly `width` x `height` pixels.
Result<Frame> frame(std::string_view png, std::uint32_t width, std::uint32_t height);

}  // namespace native_visual_proposal
