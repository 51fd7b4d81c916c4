#pragma once
// The updater facility: reads the update manifest, decides whether it offers a
// newer version, downloads the package, checks its minisign signature against
// the configured key and installs it over the application bundle.
//
// On Linux the application is installed as a folder whose name ends in ".app"
// (for example ~/.local/opt/Tavlinor.app) holding the executable. A package is a
// gzip-compressed tar archive whose single top-level folder is such a bundle.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/updater/minisign.hpp"

namespace platform::updater {

// The updater block of the application configuration.
struct Settings {
    std::vector<std::string> endpoints;  // manifest addresses; the first is used
    std::string pubkey;                  // Base64 of a minisign public-key file
};

// The built-in settings, with the documented overrides applied: the service
// "updates" of the TAVLINOR_ENDPOINTS file replaces the manifest host, and
// TAVLINOR_UPDATE_PUBKEY replaces the public key.
Result<Settings> configured_settings();

struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::string url;        // package address
    std::string signature;  // the minisign signature file's text
};

struct DownloadObserver {
    // Length of each received chunk, with the total length when known.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    std::function<void()> on_complete;  // once, after the last chunk
};

class Updater {
public:
    // Fails when the settings name no manifest address or hold no valid key.
    static Result<Updater> build(const Settings& settings, std::string current_version);

    // Fetches the manifest: an update when it offers a strictly newer version.
    Result<std::optional<Update>> check() const;

    // Downloads the whole package into memory. A set `cancel` flag aborts the
    // transfer promptly with the text kCancelled.
    Result<std::string> download(const Update& update, const DownloadObserver& observer,
                                 const std::atomic<bool>* cancel = nullptr) const;

    // Checks the package against the configured key, then the release its
    // signed trusted comment names: the offered version, for this platform,
    // newer than the running one. Nothing else may install it.
    Status verify(const Update& update, std::string_view package) const;

    // Replaces the bundle that holds `executable` with the package's bundle. The
    // new bundle is unpacked and synced beside the old one and swapped in at
    // once; on any failure the installed bundle is left as it was.
    Status install(const Update& update, std::string_view package,
                   const std::filesystem::path& executable) const;

private:
    Updater() = default;
    std::string manifest_url_;
    minisign::PublicKey key_{};
    std::string current_version_;
};

inline constexpr const char* kCancelled = "the download was cancelled";
inline constexpr const char* kNotInBundle = "Not running from an app bundle";

// What a package's signature vouches for, read from its trusted comment
// "tavlinor <version> <platform>" (platform "linux-x86_64" on this build).
struct SignedRelease {
    std::string version;
    std::string platform;
};
Result<SignedRelease> parse_trusted_comment(std::string_view comment);

// The nearest ancestor of `path` (itself included) whose extension is ".app".
Result<std::filesystem::path> bundle_of(const std::filesystem::path& path);

}  // namespace platform::updater
