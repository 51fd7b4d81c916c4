#pragma once
// The hardware profile of this build. The model layer gates its local back
// ends on it; the Linux x86-64 build runs the local GGUF text-server route and
// refuses the Metal/MLX-only, Windows Vulkan and NPU routes. Tests pass other
// profiles explicitly to reach every branch.

namespace platform {

enum class Profile {
    LinuxX64,      // this build
    MacX64,
    MacArm64,
    WindowsX64,
    WindowsArm64,
};

// The profile this binary was built for.
Profile profile();

// Whether the local GGUF text server serves the Standard model.
bool offers_local_text_runtime(Profile p);
// Apple-Silicon-only routes (Metal GGUF selection, MLX vision).
bool is_apple_silicon(Profile p);
bool is_windows(Profile p);

}  // namespace platform
