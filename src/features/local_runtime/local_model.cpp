#include "features/local_runtime/api/local_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "platform/process/process.hpp"

namespace support::local_model {

namespace {

struct ModelRow {
    std::string_view id, label, folder, model_file, projector_file;
};

constexpr ModelRow kRows[] = {
    {"gemma4-e4b", "Qwen3.5 4B", "qwen3.5-4b", "Qwen3.5-4B-Q4_K_M.gguf", "mmproj-Qwen3.5-4B-F16.gguf"},
    {"gemma4-e2b", "Gemma 4 E2B", "gemma4-e2b", "gemma-4-e2b-it-Q8_0.gguf", "mmproj-gemma-4-e2b-it-f16.gguf"},
    {"gemma4-12b", "Gemma 4 12B (retired)", "gemma4-12b", "gemma-4-12b-it-qat-q4_0.gguf",
     "mmproj-gemma-4-12b-it-qat-q4_0.gguf"},
};

const ModelRow& row_for(std::string_view id) {
    id = base::text::trim(id);
    for (const auto& r : kRows)
        if (r.id == id) return r;
    return kRows[0];  // every other id answers with the Standard model's row
}

bool known_local(std::string_view id) {
    id = base::text::trim(id);
    return id == "gemma4-e4b" || id == "gemma4-e2b" || id == "dazire-27d";
}

bool regular_file_of(const std::filesystem::path& p, std::optional<std::uint64_t> exact_size) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto size = static_cast<std::uint64_t>(st.st_size);
    return exact_size ? size == *exact_size : size > 0;
}

// Runs `program --version` and returns its standard output.
std::optional<std::string> run_version(const std::filesystem::path& program) {
    platform::process::Spawn request;
    request.program = program;
    request.argv = {"llama-server", "--version"};
    request.out = platform::process::Stdio::pipe;
    auto child = platform::process::spawn(request);
    if (!child) return std::nullopt;
    platform::process::UniqueFd out = std::move(child->stdout_pipe());
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    out.reset();
    (void)child->wait();
    return text;
}

// `program --version`, run once per program file: the answer is kept for as
// long as the file at that path is the same one (device, inode, size and
// modification time). The model state asks several times in every chat turn,
// and starting the server program only to print its version costs far more
// than the rest of a turn's bookkeeping.
std::optional<std::string> version_output(const std::filesystem::path& program) {
    struct Key {
        std::string path;
        dev_t dev;
        ino_t ino;
        off_t size;
        std::int64_t mtime_s, mtime_ns;
        bool operator==(const Key&) const = default;
    };
    struct Cached {
        Key key;
        std::optional<std::string> output;
    };
    static std::mutex mutex;
    static std::vector<Cached> cache;
    auto identity = [&]() -> std::optional<Key> {
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0) return std::nullopt;
        return Key{program.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    };
    auto before = identity();
    if (!before) return run_version(program);
    {
        std::lock_guard lock(mutex);
        for (const auto& c : cache)
            if (c.key == *before) return c.output;
    }
    auto output = run_version(program);
    // Kept only when the file did not change while it ran.
    if (output && identity() == before) {
        std::lock_guard lock(mutex);
        std::erase_if(cache, [&](const Cached& c) { return c.key.path == before->path; });
        cache.push_back({*before, output});
    }
    return output;
}

std::optional<std::uint32_t> build_from_output(const std::string& text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = base::text::trim(line);
        if (line.starts_with("version:")) {
            std::string_view rest = base::text::trim(line.substr(8));
            auto end = rest.find_first_of(" \t\r\n\v\f");
            if (auto b = parse_build_number(rest.substr(0, end))) return b;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string_view label_for(std::string_view id) { return row_for(id).label; }

std::filesystem::path local_model_file(const types::StoragePaths& paths, std::string_view id) {
    const auto& r = row_for(id);
    return paths.models / r.folder / r.model_file;
}

std::filesystem::path local_model_mmproj_file(const types::StoragePaths& paths, std::string_view id) {
    const auto& r = row_for(id);
    return paths.models / r.folder / r.projector_file;
}

bool local_model_asset_present(const types::StoragePaths& paths, std::string_view id, bool projector) {
    auto file = projector ? local_model_mmproj_file(paths, id) : local_model_file(paths, id);
    std::optional<std::uint64_t> size;
    if (base::text::trim(id) == "gemma4-e4b") size = projector ? kStandardProjectorBytes : kStandardModelBytes;
    return regular_file_of(file, size);
}

bool local_model_assets_ready(const types::StoragePaths& paths, std::string_view id) {
    return known_local(id) && local_model_asset_present(paths, id, false) && local_model_asset_present(paths, id, true);
}

std::pair<bool, std::string> local_model_ready(const types::StoragePaths& paths, std::string_view id) {
    if (!known_local(id)) return {false, "Unsupported local model."};
    if (base::text::trim(id) == "dazire-27d") {
        auto status = native_mac_gguf::status_for_model(paths, "dazire-27d");
        if (!status || !(*status)["installed"].is_boolean() || !(*status)["installed"].get<bool>())
            return {false, "Install Bonsai first."};
        return {true, "Installed locally; starts on demand."};
    }
    if (!local_runtime_binary_path(paths.runtime)) return {false, "Local runtime is not installed yet."};
    std::string label(label_for(id));
    if (!local_model_asset_present(paths, id, false))
        return {false, label + " model file is missing or has an unexpected type/size. Reinstall to repair it."};
    if (!local_model_asset_present(paths, id, true))
        return {false,
                label + " vision projector file is missing or has an unexpected type/size. Reinstall to repair it."};
    if (auto detail = local_runtime_incompatibility_detail(paths.runtime, id)) return {false, *detail};
    return {true,
            "Model files are present with the expected sizes. SHA256 integrity is verified before runtime startup; "
            "text and vision availability still depends on runtime compatibility."};
}

std::optional<std::filesystem::path> local_runtime_binary_path(const std::filesystem::path& runtime_dir) {
    if (const char* env = std::getenv("TAVLINOR_LOCAL_RUNTIME_PATH"); env && *env) {
        struct stat st{};
        if (::stat(env, &st) == 0) return std::filesystem::path(env);
    }
    std::filesystem::path root = runtime_dir / "llama.cpp";
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return std::nullopt;
    std::vector<std::filesystem::path> stack{root};
    while (!stack.empty()) {
        auto dir = std::move(stack.back());
        stack.pop_back();
        std::filesystem::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code e2;
            if (std::filesystem::is_directory(it->path(), e2)) {
                stack.push_back(it->path());
            } else if (base::text::ascii_lower(it->path().filename().string()) == "llama-server") {
                return it->path();
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> local_runtime_incompatibility_detail(const std::filesystem::path& runtime_dir,
                                                                std::string_view id) {
    std::string_view t = base::text::trim(id);
    if (t != "gemma4-e4b" && t != "gemma4-e2b" && t != "gemma4-12b") return std::nullopt;
    std::string label(label_for(t));
    std::string cannot = "Could not determine the embedded runtime build for " + label +
                         ". Reinstall or refresh the local runtime to fetch a compatible llama.cpp build (requires at "
                         "least b" + std::to_string(kMinimumRuntimeBuild) + ").";
    auto program = local_runtime_binary_path(runtime_dir);
    if (!program) return cannot;
    std::optional<std::uint32_t> build;
    for (auto p = *program; !p.empty(); p = p.parent_path()) {
        std::string name = p.filename().string();
        if (name.size() > 7 && name.starts_with("llama-b"))
            if ((build = parse_build_number(std::string_view(name).substr(7)))) break;
        if (p == p.parent_path()) break;
    }
    if (!build) {
        // The server program itself reports its build.
        if (auto out = version_output(*program)) build = build_from_output(*out);
    }
    if (!build) return cannot;
    if (*build < kMinimumRuntimeBuild)
        return "Embedded runtime build b" + std::to_string(*build) + " is too old for " + label +
               ". Reinstall or refresh the local runtime to fetch a newer llama.cpp build (requires at least b" +
               std::to_string(kMinimumRuntimeBuild) + ").";
    return std::nullopt;
}

}  // namespace support::local_model

namespace native_mac_gguf {

namespace {
constexpr const char* kStandardDetail =
    "QAT GGUF with Metal and separately consented bounded images. Recommended by default on 8 GiB Apple Silicon to "
    "reduce weight memory versus 6.33 GiB MLX weights. Separate ~5.72 GiB model+projector download; image launch "
    "requires6.5GiB currently available RAM and may be refused on8GiB devices; existing MLX files kept. 8K context. "
    "Asset presence is not inference verification; M1/8GB performance unverified.";
constexpr const char* kCoderDetail =
    "Bonsai 2.5 27B ternary GGUF (PQ2_0, 6.8 GiB) on the PrismML llama.cpp Metal build. 16K context, text only. "
    "Coding and agent work; slower than Standard.";
constexpr const char* kOnlyStandardAndCoder = "GGUF Metal supports only Standard and the coding model";
}  // namespace

bool vision_installed(const types::StoragePaths& paths, std::string_view id) {
    if (id != "gemma4-e4b") return false;
    auto dir = paths.root / "native-mac-gguf-experiment-v1";
    struct stat st{};
    auto regular = [&](const std::filesystem::path& p, std::uint64_t size) {
        return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
    };
    if (!regular(dir / "qwen3.5-4b-q4_k_m.gguf", support::local_model::kStandardModelBytes)) return false;
    if (::stat((dir / "runtime/llama-b9496/llama-server").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return regular(dir / "qwen3.5-4b-mmproj-f16.gguf", support::local_model::kStandardProjectorBytes);
}

Result<nlohmann::json> status_for_model(const types::StoragePaths& paths, std::string_view id) {
    if (id != "gemma4-e4b" && id != "dazire-27d") return base::fail(kOnlyStandardAndCoder);
    nlohmann::json s = nlohmann::json::object();
    s["supported"] = false;
    s["recommended"] = false;
    s["selected"] = false;
    s["installed"] = false;
    s["visionProjectorPresent"] = vision_installed(paths, id);
    s["modelId"] = std::string(id);
    s["detail"] = id == "dazire-27d" ? kCoderDetail : kStandardDetail;
    return s;
}

Status select_for_model(const types::StoragePaths&, std::string_view id, bool) {
    if (id == "gemma4-e4b" || id == "dazire-27d")
        return base::fail("Experimental Metal GGUF requires native-only Apple Silicon build.");
    return base::fail(kOnlyStandardAndCoder);
}

}  // namespace native_mac_gguf
