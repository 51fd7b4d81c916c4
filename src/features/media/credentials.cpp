// No command of this build saves a MiniMax key, so the key store holds none:
// every load answers "no key", and the media effects refuse for want of one.

#include "features/media/api/credentials.hpp"

namespace native_music_credentials::os {
Result<std::optional<std::string>> load() { return std::optional<std::string>(); }
}  // namespace native_music_credentials::os

namespace native_video_credentials::os {
Result<std::optional<std::string>> load() { return std::optional<std::string>(); }
}  // namespace native_video_credentials::os
