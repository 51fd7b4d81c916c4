#pragma once
// The separately saved MiniMax keys of music and video generation. Each load
// reads the key store afresh: the key, none when no key is saved, or the
// store's failure message.

#include <optional>
#include <string>

#include "base/result.hpp"

namespace native_music_credentials::os {
Result<std::optional<std::string>> load();
}  // namespace native_music_credentials::os

namespace native_video_credentials::os {
Result<std::optional<std::string>> load();
}  // namespace native_video_credentials::os
