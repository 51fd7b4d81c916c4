// The installed music transport and video execution, or none.

#include "features/media/api/media_transport.hpp"

#include <mutex>

namespace {

std::mutex& cell_mutex() {
    static std::mutex mutex;
    return mutex;
}
native_music_transport::Transport::Sender& music_sender() {
    static native_music_transport::Transport::Sender sender;
    return sender;
}
native_video_generate::Approved::Executor& video_executor() {
    static native_video_generate::Approved::Executor executor;
    return executor;
}

}  // namespace

namespace native_music_transport {

Result<Transport> Transport::create() {
    std::lock_guard lock(cell_mutex());
    if (!music_sender()) return base::fail(std::string(kTransportUnavailable));
    return Transport(music_sender());
}

Result<native_media::Bytes> Transport::send_once(const native_music_generate::Approved& approved,
                                                 std::string_view key, const native_media::Cancel& cancel,
                                                 base::MonoTime deadline, const native_media::Blocked& blocked) const {
    return sender_(approved, key, cancel, deadline, blocked);
}

void install_sender(Transport::Sender sender) {
    std::lock_guard lock(cell_mutex());
    music_sender() = std::move(sender);
}

}  // namespace native_music_transport

namespace native_video_generate {

Result<nlohmann::json> Approved::execute(Approved approved, std::string_view key, const native_media::Cancel& cancel,
                                         base::MonoTime deadline, const native_media::Blocked& blocked) {
    Executor executor;
    {
        std::lock_guard lock(cell_mutex());
        executor = video_executor();
    }
    // The first step of an execution makes its transport; nothing is sent without one.
    if (!executor) return base::fail(std::string(kTransportUnavailable));
    return executor(std::move(approved), key, cancel, deadline, blocked);
}

void install_executor(Approved::Executor executor) {
    std::lock_guard lock(cell_mutex());
    video_executor() = std::move(executor);
}

}  // namespace native_video_generate
