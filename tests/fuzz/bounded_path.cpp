// The bounded readers of workspace files given hostile paths: never crash, and
// whatever they read is a file planted inside the folder, never the target of
// a link or anything outside it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "features/workspace_files/api/external_read.hpp"
#include "features/workspace_files/api/read_bytes.hpp"
#include "fuzz_support.hpp"

namespace {

std::string g_root;

void plant(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

bool planted_inside(const std::string& text) {
    return text == "inside a" || text == "inside b" || text == "inside hidden";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/tav-fuzz-path-XXXXXX";
    std::filesystem::path top = mkdtemp(pattern);
    auto root = top / "root";
    plant(root / "a.txt", "inside a");
    plant(root / "sub" / "b.txt", "inside b");
    plant(root / ".hidden", "inside hidden");
    plant(top / "outside.txt", "OUTSIDE");
    std::filesystem::create_symlink(top / "outside.txt", root / "link");
    std::filesystem::create_directory_symlink(top, root / "up");
    g_root = root.string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto path = as_text(data, size);
    (void)native_external_read::validate_path(path);

    static std::uint64_t counter = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto session = native_read_bytes::ReadBytesSession::begin("fuzz", g_root, deadline);
    FUZZ_ASSERT(session.has_value(), "a session opens on the planted folder");
    std::atomic<bool> cancel{false};
    auto read = session->read("fuzz", "id-" + std::to_string(++counter), path, cancel);
    if (read) FUZZ_ASSERT(planted_inside(*read), "only files planted inside the folder are read");
    return 0;
}
