#include <gtest/gtest.h>

#include "features/media/api/credentials.hpp"

// Nothing in this build saves a MiniMax key, so both key stores answer "no
// key" (not a failure): the media effects then refuse for want of a key.
TEST(MediaCredentials, NoKeyIsSavedForMusicOrVideo) {
    auto music = native_music_credentials::os::load();
    auto video = native_video_credentials::os::load();
    ASSERT_TRUE(music);
    ASSERT_TRUE(video);
    EXPECT_EQ(*music, std::nullopt);
    EXPECT_EQ(*video, std::nullopt);
}
