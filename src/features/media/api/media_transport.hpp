#pragma once
// Approved music and video requests and what sends them: the music transport
// (one exchange with the music generation API) and the execution of an
// approved video action (create, status or download). The HTTP clients are
// installed by the modules that build them; without one nothing is sent and
// the request fails as a transport that cannot be made.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_media {

using Bytes = std::vector<std::uint8_t>;
using Cancel = std::shared_ptr<std::atomic<bool>>;
using Blocked = std::function<bool()>;

}  // namespace native_media

namespace native_music_generate {

// The approved music request: the preparation's fields, unchanged.
struct Approved {
    std::filesystem::path root;
    std::string file_name;
    nlohmann::json request;
    std::string binding;
};

}  // namespace native_music_generate

namespace native_music_transport {

// The image, image-edit and music transports share this construction failure.
inline constexpr std::string_view kTransportUnavailable = "Cannot initialize fixed image API transport";

class Transport {
public:
    using Sender = std::function<Result<native_media::Bytes>(const native_music_generate::Approved&,
                                                             std::string_view key, const native_media::Cancel&,
                                                             base::MonoTime, const native_media::Blocked&)>;
    // `Transport::new`.
    static Result<Transport> create();
    // Sends the request once; the audio body or the failure message.
    Result<native_media::Bytes> send_once(const native_music_generate::Approved& approved, std::string_view key,
                                          const native_media::Cancel& cancel, base::MonoTime deadline,
                                          const native_media::Blocked& blocked) const;

private:
    explicit Transport(Sender sender) : sender_(std::move(sender)) {}
    Sender sender_;
};

void install_sender(Transport::Sender sender);

}  // namespace native_music_transport

namespace native_video_generate {

inline constexpr std::string_view kTransportUnavailable = "Cannot initialize video transport";

// The approved video action; consumed by its one execution.
struct Approved {
    std::filesystem::path root;
    std::string binding;
    std::string file_name;
    nlohmann::json kind;  // the action: create, status or download

    using Executor = std::function<Result<nlohmann::json>(Approved, std::string_view key, const native_media::Cancel&,
                                                          base::MonoTime, const native_media::Blocked&)>;
    // Carries the action out once: the tool's result object or the failure.
    static Result<nlohmann::json> execute(Approved approved, std::string_view key, const native_media::Cancel& cancel,
                                          base::MonoTime deadline, const native_media::Blocked& blocked);
};

// Installs the execution with its transport (empty: none).
void install_executor(Approved::Executor executor);

}  // namespace native_video_generate
