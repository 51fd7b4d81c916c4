#include "features/local_runtime/api/mac_gguf.hpp"

#include "base/files.hpp"
#include "base/json_record.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "platform/http/client.hpp"
#include "platform/tls/tls.hpp"

extern char** environ;

// ---- Per-launch TLS identity -------------------------------------------------

namespace native_vision_tls {

namespace {

constexpr const char* kCannotCreateDir = "Cannot create private TLS directory";
constexpr const char* kCannotGenerate = "Cannot generate local server identity";
constexpr const char* kCannotWrite = "Cannot write private TLS identity";
constexpr const char* kCannotPersist = "Cannot persist local TLS identity";

Status write_new_private(const std::filesystem::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(kCannotWrite);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return base::fail(kCannotPersist);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        return base::fail(kCannotPersist);
    }
    ::close(fd);
    return {};
}

}  // namespace

Result<Identity> Identity::create(const std::filesystem::path& base) {
    std::filesystem::path dir = base / ("native-vision-tls-" + base::uuid_v4());
    if (::mkdir(dir.c_str(), 0700) != 0) return base::fail(kCannotCreateDir);
    Identity id;
    id.dir_ = dir;  // from here on, dropping `id` cleans up
    auto g = platform::tls::self_signed();
    if (!g) return base::fail(kCannotGenerate);
    id.cert_path_ = dir / "server.pem";
    id.key_path_ = dir / "key.pem";
    TRY(write_new_private(id.cert_path_, g->cert_pem));
    TRY(write_new_private(id.key_path_, g->key_pem));
    id.cert_der_ = std::move(g->der);
    return id;
}

Result<std::filesystem::path> Identity::write_api_key(const std::string& key) {
    auto path = dir_ / "api-key";
    TRY(write_new_private(path, key));
    return path;
}

Identity::Identity(Identity&& other) noexcept
    : cert_path_(std::move(other.cert_path_)),
      key_path_(std::move(other.key_path_)),
      cert_der_(std::move(other.cert_der_)),
      dir_(std::exchange(other.dir_, {})) {}

Identity::~Identity() {
    if (dir_.empty()) return;
    ::unlink((dir_ / "api-key").c_str());
    ::unlink((dir_ / "key.pem").c_str());
    ::unlink((dir_ / "server.pem").c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace native_vision_tls

// ---- Exit confirmation and memory ------------------------------------------

namespace native_runtime_cleanup {

std::atomic<bool>& uncertain() {
    static std::atomic<bool> flag{false};
    return flag;
}

Status require_confirmed() {
    if (uncertain().load()) return base::fail(kUnconfirmed);
    return {};
}

}  // namespace native_runtime_cleanup

namespace host_memory {

std::optional<std::uint64_t> available_memory_mib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib / 1024;
    return std::nullopt;
}

}  // namespace host_memory

// ---- Server ------------------------------------------------------------------

namespace native_mac_gguf {

namespace {

constexpr const char* kOnlyStandardAndCoder = "GGUF Metal supports only Standard and the coding model";
constexpr const char* kNotAvailable = "Experimental backend is not available or selected.";
constexpr const char* kBelowPolicy =
    "Model is below this device support policy; Mac Pro requires M2+ or M1 Pro/Max/Ultra, and 16 GiB RAM; actual "
    "speed remains unverified";

const AssetSpec kPinnedAssets[] = {
    // The digests are not known yet: fail closed until they are.
    {"gemma4-e4b", "qwen3.5-4b-q4_k_m.gguf", 2740937888ULL, "", "native-mac-gguf-experiment-v1",
     "runtime/llama-b9496/llama-server"},
    {"dazire-27d", "Ternary-Bonsai-2.5-27B-PQ2_0.gguf", 7253354848ULL, "", "native-mac-bonsai-v1",
     "runtime/bin/llama-server"},
};

// The pinned table with the entries of TAVLINOR_MODEL_PINS applied: a JSON
// file {"<model file name>": {"size": N, "sha256": "<64 hex>"}} with which a
// user who brings their own model files supplies the pins this build lacks.
// Read once; an unreadable file or entry changes nothing (still fail closed).
std::span<const AssetSpec> pinned_with_overrides() {
    static const std::vector<AssetSpec> table = [] {
        std::vector<AssetSpec> out(std::begin(kPinnedAssets), std::end(kPinnedAssets));
        const char* file = std::getenv("TAVLINOR_MODEL_PINS");
        if (!file || !*file) return out;
        auto bytes = base::read_file(file, 1u << 20);
        if (!bytes) return out;
        auto pins = base::json::parse_strict(*bytes);
        if (!pins || !pins->is_object()) return out;
        for (auto& spec : out) {
            auto it = pins->find(spec.model_file);
            if (it == pins->end() || !it->is_object()) continue;
            auto size = it->find("size");
            auto digest = it->find("sha256");
            if (size == it->end() || !size->is_number_unsigned() || digest == it->end() || !digest->is_string())
                continue;
            const std::string hex = digest->get<std::string>();
            if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
            spec.bytes = size->get<std::uint64_t>();
            spec.sha256 = hex;
        }
        return out;
    }();
    return table;
}

std::span<const AssetSpec>& table_ref() {
    static std::span<const AssetSpec> t{pinned_with_overrides()};
    return t;
}

const AssetSpec* asset_for(std::string_view id) {
    for (const auto& a : asset_table())
        if (a.model_id == id) return &a;
    return nullptr;
}

// The size-and-digest pass over a model file before it is served.
Status verify_model(const std::filesystem::path& path, std::uint64_t bytes, const std::string& digest,
                    const CancelFlag& cancel) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail("Cannot open model asset: " + std::string(std::strerror(errno)));
    struct stat before{};
    if (::fstat(fd, &before) != 0) {
        int e = errno;
        ::close(fd);
        return base::fail("Cannot read model asset: " + std::string(std::strerror(e)));
    }
    if (static_cast<std::uint64_t>(before.st_size) != bytes) {
        ::close(fd);
        return base::fail("Model asset size mismatch: expected " + std::to_string(bytes) + ", found " +
                          std::to_string(before.st_size) + ".");
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return base::fail("Cannot read model asset: digest unavailable");
    }
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    while (true) {
        if (cancel && cancel->load()) {
            ::close(fd);
            return base::fail(kCancelled);
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return base::fail("Cannot read model asset: " + std::string(std::strerror(e)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(sha.get(), buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    struct stat after{};
    int stat_rc = ::fstat(fd, &after);
    ::close(fd);
    if (total != bytes || stat_rc != 0 || static_cast<std::uint64_t>(after.st_size) != bytes)
        return base::fail("Model asset changed size during verification.");
    if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return base::fail("Model asset changed during verification; retry after the writer finishes.");
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(sha.get(), d, &dlen);
    static const char* hex = "0123456789abcdef";
    std::string got;
    for (unsigned int i = 0; i < dlen; ++i) {
        unsigned char b = d[i];
        got.push_back(hex[b >> 4]);
        got.push_back(hex[b & 0xF]);
    }
    if (digest.size() != 64 || got != digest) return base::fail("Model asset SHA256 mismatch; refusing to activate it.");
    return {};
}

// The server program: the one named by TAVLINOR_LOCAL_RUNTIME_PATH, else the
// pinned program under the install folder.
std::filesystem::path server_program(const std::filesystem::path& install, const AssetSpec& spec) {
    if (const char* env = std::getenv("TAVLINOR_LOCAL_RUNTIME_PATH"); env && *env) {
        struct stat st{};
        if (::stat(env, &st) == 0) return env;
    }
    return install / spec.server_program;
}

// One readiness probe: true when /v1/models lists the alias. Transport
// errors, cancellation and anything unexpected mean "not ready yet".
bool models_ready(std::uint16_t port, const std::string& key, const std::string& der, const std::string& alias,
                  const CancelFlag& cancel) {
    platform::http::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/v1/models";
    req.headers = {"Authorization: Bearer " + key};
    req.pinned_der = der;
    req.no_proxy = true;
    req.total_timeout = std::chrono::milliseconds(2000);
    req.connect_timeout = std::chrono::milliseconds(3000);
    req.max_response_bytes = 65536;
    req.cancelled = [&cancel] { return cancel && cancel->load(); };
    auto reply = platform::http::fetch(req);
    if (!reply || reply->head.status < 200 || reply->head.status > 299) return false;
    auto j = nlohmann::json::parse(reply->body, nullptr, false);
    if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) return false;
    for (const auto& m : j["data"])
        if (m.is_object() && m.contains("id") && m["id"] == alias) return true;
    return false;
}

std::optional<std::uint16_t> reserve_port(std::string& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        error = "Cannot reserve loopback port.";
        return std::nullopt;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        error = "Cannot inspect loopback port.";
        return std::nullopt;
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

std::span<const AssetSpec> asset_table() { return table_ref(); }
void use_asset_table(std::span<const AssetSpec> table) { table_ref() = table; }

std::filesystem::path root(const std::filesystem::path& vault_root, std::string_view model_id) {
    return vault_root / (model_id == "dazire-27d" ? "native-mac-bonsai-v1" : "native-mac-gguf-experiment-v1");
}

Status cancelled(const CancelFlag& cancel) {
    if (cancel && cancel->load()) return base::fail(kCancelled);
    return {};
}

Server::~Server() {
    if (!child_ || child_.exited()) return;
    child_.signal(SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
        auto r = child_.try_wait();
        if ((r && *r) || (!r && child_.lost())) return;  // confirmed; the identity cleans up
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The exit is unconfirmed: keep the identity's files for the process that
    // may still run, and block new local runs for this session.
    child_.release();
    native_runtime_cleanup::uncertain().store(true);
    if (identity_) identity_->keep_files();
}

Status Server::check_alive(const CancelFlag& cancel) {
    TRY(cancelled(cancel));
    if (child_.exited()) return base::fail("Experimental model process exited; start a new run.");
    auto r = child_.try_wait();
    if (!r) return base::fail("Cannot inspect experimental model process.");
    if (*r) return base::fail("Experimental model process exited; start a new run.");
    return {};
}

const std::string& Server::certificate() const { return identity_->cert_der(); }

Result<SlotEndpoint> Server::endpoint_for_slot(std::uint8_t slot, const CancelFlag& cancel) {
    TRY(check_alive(cancel));
    if (slot >= slots_) return base::fail("The local text slot is not configured");
    return SlotEndpoint{key_, port_, identity_->cert_der()};
}

Result<std::unique_ptr<Server>> launch(std::string_view model_id, const std::filesystem::path& vault_root,
                                       const CancelFlag& cancel, bool coder, bool cluster,
                                       platform::Profile profile) {
    const AssetSpec* spec = asset_for(model_id);
    if (model_id != "gemma4-e4b" && model_id != "dazire-27d") return base::fail(kOnlyStandardAndCoder);

    // This build serves the Standard model on its text path; the coding
    // model's build is Metal-only.
    bool standard_text = !coder && !cluster && model_id == "gemma4-e4b";
    bool available = platform::offers_local_text_runtime(profile) &&
                     (standard_text || platform::is_apple_silicon(profile));
    if (!available) {
        std::string_view t = model_id;
        if (cluster || t == "gemma4-e4b" || t == "gemma4-e2b") return base::fail(kNotAvailable);
        return base::fail(kBelowPolicy);
    }
    if (!spec) return base::fail(kOnlyStandardAndCoder);

    std::filesystem::path install = root(vault_root, model_id);
    std::filesystem::path model_path = install / spec->model_file;
    TRY(verify_model(model_path, spec->bytes, spec->sha256, cancel));
    TRY(cancelled(cancel));

    std::string port_error;
    auto port = reserve_port(port_error);
    if (!port) return base::fail(port_error);
    auto identity = TRY(native_vision_tls::Identity::create(vault_root));
    std::string key = base::uuid_v4();
    // The key goes to the server in a 0600 file: a command line is readable
    // by every local user, and the key is all that guards the loopback port.
    auto key_file = TRY(identity.write_api_key(key));
    std::filesystem::path program = server_program(install, *spec);

    std::vector<std::string> args{program.string(), "--host", "127.0.0.1", "--port", std::to_string(*port),
                                  "--alias", std::string(model_id), "--api-key-file", key_file.string(), "-m", model_path.string()};
    if (coder) {
        args.insert(args.end(), {"-c", "20480", "-np", "2", "-kvu", "-b", "512", "-ub", "256", "-ngl", "99", "-fa",
                                 "on", "--jinja"});
    } else if (model_id == "dazire-27d") {
        args.insert(args.end(),
                    {"-c", "16384", "-np", "1", "-b", "512", "-ub", "256", "-ngl", "99", "-fa", "on", "--jinja"});
    } else {
        args.insert(args.end(),
                    {"-c", "16384", "-np", "1", "-b", "128", "-ub", "64", "-ngl", "99", "-ctk", "f16", "-ctv", "f16"});
    }
    args.insert(args.end(), {"--cache-ram", "128", "--ssl-key-file", identity.key_path().string(), "--ssl-cert-file",
                             identity.cert_path().string()});
    platform::process::Spawn request;
    request.argv = std::move(args);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("DYLD_LIBRARY_PATH=") || v.starts_with("DYLD_INSERT_LIBRARIES=")) continue;
        env.emplace_back(v);
    }
    request.env = std::move(env);
    auto child = platform::process::spawn(request);
    if (!child) return base::fail("Cannot launch pinned experimental Metal server.");

    std::unique_ptr<Server> server(new Server());
    server->key_ = key;
    server->identity_.emplace(std::move(identity));
    if (!coder && !cluster) server->root_ = install;
    server->child_ = std::move(*child);
    server->port_ = *port;
    server->slots_ = coder ? 2 : 1;

    // Readiness: poll /v1/models every 200 ms for up to 300 s.
    auto deadline = base::mono_now() + std::chrono::seconds(300);
    while (true) {
        TRY(cancelled(cancel));
        auto r = server->child_.try_wait();
        if (!r) return base::fail("Cannot inspect experimental server.");
        if (*r)
            return base::fail(
                "Experimental server exited before readiness. Metal/Gemma inference compatibility is unverified.");
        if (base::mono_now() >= deadline) return base::fail("Experimental model readiness timed out; process stopped.");
        if (models_ready(*port, key, server->certificate(), std::string(model_id), cancel)) return server;
        base::clock().sleep_for(std::chrono::milliseconds(200));
    }
}

// ---- Shared text server ----------------------------------------------------

namespace {

std::array<std::mutex, 8>& text_slots() {
    static std::array<std::mutex, 8> slots;
    return slots;
}

std::mutex& text_start() {
    static std::mutex m;
    return m;
}

base::Poisonable<SharedServer>& text_server_cell() {
    static base::Poisonable<SharedServer> cell;
    return cell;
}

}  // namespace

Result<std::unique_lock<std::mutex>> acquire_text_slot(std::uint8_t slot) {
    if (slot > 7) return base::fail(kInvalidSlot);
    return std::unique_lock<std::mutex>(text_slots()[slot]);
}

void evict_parked() {
    SharedServer old;
    {
        auto guard = text_server_cell().lock_ignoring_poison();
        old = std::move(*guard);
        guard->reset();
    }
    // `old` goes out of scope outside the lock; the process stops with its last holder.
}

Result<TextServer> text_server(const std::filesystem::path& vault_root, const std::atomic<bool>* installing,
                               std::string_view model_id, const CancelFlag& cancel, platform::Profile profile) {
    std::lock_guard start(text_start());
    TRY(cancelled(cancel));
    if (installing && installing->load()) return base::fail(kInstalling);
    SharedServer parked;
    {
        auto guard = TRY(text_server_cell().lock_or(kStateUnavailable));
        parked = *guard;
    }
    if (parked) {
        bool reuse = false;
        {
            auto server = parked->lock();
            if (!server) return base::fail(kStateUnavailable);
            Server& s = ***server;
            reuse = s.root() && *s.root() == root(vault_root, model_id) && s.check_alive(cancel).has_value();
        }
        if (reuse) return TextServer{parked, true};
        evict_parked();
        parked.reset();
    }
    auto begin = std::chrono::steady_clock::now();
    auto launched = TRY(launch(model_id, vault_root, cancel, false, false, profile));
    auto shared = std::make_shared<base::Poisonable<std::unique_ptr<Server>>>(std::in_place, std::move(launched));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    std::fprintf(stderr, "[tavlinor][gguf] %.*s cold readyMs=%lld\n", static_cast<int>(model_id.size()),
                 model_id.data(), static_cast<long long>(ms));
    SharedServer replaced;
    {
        auto guard = TRY(text_server_cell().lock_or(kStateUnavailable));
        replaced = std::move(*guard);
        *guard = shared;
    }
    return TextServer{shared, false};
}

}  // namespace native_mac_gguf
