#include "platform/profile.hpp"

namespace platform {

Profile profile() { return Profile::LinuxX64; }

bool offers_local_text_runtime(Profile p) {
    return p == Profile::LinuxX64 || p == Profile::MacArm64 || p == Profile::WindowsX64 || p == Profile::WindowsArm64;
}

bool is_apple_silicon(Profile p) { return p == Profile::MacArm64; }

bool is_windows(Profile p) { return p == Profile::WindowsX64 || p == Profile::WindowsArm64; }

}  // namespace platform
