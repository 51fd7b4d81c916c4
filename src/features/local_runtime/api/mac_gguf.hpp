#pragma once
// The local GGUF inference server: launched per model with a per-launch TLS
// identity and API key, listening only on 127.0.0.1, verified before launch,
// polled until it lists its model, and shared between the eight text slots.
// On this build the server program is a Linux build of the same
// OpenAI-compatible server, found through TAVLINOR_LOCAL_RUNTIME_PATH or the
// pinned runtime folder; the coding model's Metal-only build is refused.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/poisonable.hpp"
#include "base/result.hpp"
#include "platform/process/process.hpp"
#include "platform/profile.hpp"

namespace native_vision_tls {

// A self-signed certificate for 127.0.0.1 and its key, in a private folder
// made for one server launch; dropping the identity removes both files.
class Identity {
public:
    static Result<Identity> create(const std::filesystem::path& base);
    Identity(Identity&& other) noexcept;
    Identity& operator=(Identity&&) = delete;
    ~Identity();

    const std::filesystem::path& cert_path() const { return cert_path_; }
    const std::filesystem::path& key_path() const { return key_path_; }
    const std::string& cert_der() const { return cert_der_; }
    const std::filesystem::path& dir() const { return dir_; }
    // Leaves the files on disk (a process that may still run keeps its key).
    void keep_files() { dir_.clear(); }
    // Writes the server's API key as a private file beside the TLS key, so
    // the key never appears on the process's command line.
    Result<std::filesystem::path> write_api_key(const std::string& key);

private:
    Identity() = default;
    std::filesystem::path cert_path_, key_path_;
    std::string cert_der_;
    std::filesystem::path dir_;
};

}  // namespace native_vision_tls

namespace native_runtime_cleanup {
inline constexpr const char* kUnconfirmed =
    "Previous local GGUF process exit is unconfirmed; new local runs and normal quit are blocked for this app "
    "session. No automatic retry occurred.";
// Set for the rest of the session when a server's exit could not be confirmed.
std::atomic<bool>& uncertain();
Status require_confirmed();
}  // namespace native_runtime_cleanup

namespace host_memory {
// Memory available for local models, in MiB; nothing when it cannot be read.
std::optional<std::uint64_t> available_memory_mib();
}  // namespace host_memory

namespace native_mac_gguf {

inline constexpr const char* kCancelled = "Experimental backend operation cancelled.";
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One model's pinned assets. An empty digest is a pin not yet known: such a
// model never passes verification (fail closed).
struct AssetSpec {
    std::string model_id;
    std::string model_file;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string install_folder;   // under the vault root
    std::string server_program;   // under the install folder
};

// The pinned table. Tests and builds that know real pins install their own.
std::span<const AssetSpec> asset_table();
void use_asset_table(std::span<const AssetSpec> table);

std::filesystem::path root(const std::filesystem::path& vault_root, std::string_view model_id);

Status cancelled(const CancelFlag& cancel);

struct SlotEndpoint {
    std::string key;
    std::uint16_t port = 0;
    std::string certificate;  // DER
};

class Server {
public:
    ~Server();  // kills the process and waits up to 3 s for its exit
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Status check_alive(const CancelFlag& cancel);
    const std::string& certificate() const;
    Result<SlotEndpoint> endpoint_for_slot(std::uint8_t slot, const CancelFlag& cancel);

    const std::string& key() const { return key_; }
    std::uint16_t port() const { return port_; }
    const std::optional<std::filesystem::path>& root() const { return root_; }
    std::uint8_t slots() const { return slots_; }
    pid_t pid() const { return child_.pid(); }

private:
    friend Result<std::unique_ptr<Server>> launch(std::string_view, const std::filesystem::path&, const CancelFlag&,
                                                  bool, bool, platform::Profile);
    Server() = default;
    std::string key_;
    std::optional<native_vision_tls::Identity> identity_;
    std::optional<std::filesystem::path> root_;
    platform::process::Child child_;
    std::uint16_t port_ = 0;
    std::uint8_t slots_ = 1;
};

// Starts a server for the model and waits (up to 300 s) until it is ready.
Result<std::unique_ptr<Server>> launch(std::string_view model_id, const std::filesystem::path& vault_root,
                                       const CancelFlag& cancel, bool coder, bool cluster,
                                       platform::Profile profile = platform::profile());

// ---- The shared text server --------------------------------------------------

using SharedServer = std::shared_ptr<base::Poisonable<std::unique_ptr<Server>>>;

inline constexpr const char* kInvalidSlot = "Invalid local text slot";
inline constexpr const char* kStateUnavailable = "Local text runtime state unavailable";
inline constexpr const char* kInstalling = "Model installation is still running.";

// Holds one of the eight text slots for the whole of one call.
Result<std::unique_lock<std::mutex>> acquire_text_slot(std::uint8_t slot);

struct TextServer {
    SharedServer server;
    bool warm = false;  // an already running server was reused
};
// Reuses the parked server for the model's install folder while it lives,
// otherwise stops it and launches a new one (serialised by one start lock).
Result<TextServer> text_server(const std::filesystem::path& vault_root, const std::atomic<bool>* installing,
                               std::string_view model_id, const CancelFlag& cancel,
                               platform::Profile profile = platform::profile());
// Takes the parked server out; it stops when its last user lets go.
void evict_parked();

}  // namespace native_mac_gguf
