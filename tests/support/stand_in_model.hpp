#pragma once
// The stand-in local model: a small file under the Standard model's name, pinned
// by a test table of its own (the production pins are never used), served by the
// stand-in local server program (tools/fake_inference_server), which reads its
// script from and writes its arguments and request log to files the test names.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "features/local_runtime/api/mac_gguf.hpp"

namespace test_support {

inline constexpr const char* kStandInModelText = "GGUF fake model for tests\n";
inline constexpr const char* kStandInModelDigest = "31fd8792712443bc25ed5bd9befa8cb1efefd92db4007ff2a8b31cdb82567b3e";
inline const native_mac_gguf::AssetSpec kStandInAssets[] = {
    {"gemma4-e4b", "qwen3.5-4b-q4_k_m.gguf", 26, kStandInModelDigest, "native-mac-gguf-experiment-v1",
     "runtime/llama-b9496/llama-server"},
};

// Points the local runtime at the stand-in server program, with its script,
// arguments and request log as `dir`/script.json, args.json and log.jsonl.
inline void use_stand_in_server(const std::filesystem::path& dir) {
    ::setenv("TAVLINOR_LOCAL_RUNTIME_PATH",
             (std::string(TAVLINOR_SOURCE_DIR) + "/tools/fake_inference_server/fake_inference_server.py").c_str(), 1);
    ::setenv("TAVLINOR_FAKE_ARGS", (dir / "args.json").c_str(), 1);
    ::setenv("TAVLINOR_FAKE_LOG", (dir / "log.jsonl").c_str(), 1);
    ::setenv("TAVLINOR_FAKE_SCRIPT", (dir / "script.json").c_str(), 1);
}

// Writes the stand-in model file into the Standard model's folder under the
// vault root and installs the stand-in pin table.
inline void install_stand_in_model(const std::filesystem::path& vault_root) {
    const auto install = vault_root / "native-mac-gguf-experiment-v1";
    std::filesystem::create_directories(install);
    std::ofstream(install / "qwen3.5-4b-q4_k_m.gguf", std::ios::binary | std::ios::trunc) << kStandInModelText;
    native_mac_gguf::use_asset_table(kStandInAssets);
}

}  // namespace test_support
