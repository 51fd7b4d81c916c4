// The image transports: the installed client, or no transport at all.

#include "features/images/api/image_transport.hpp"

#include <mutex>

namespace native_image_transport {
namespace {

template <class Request>
struct Installed {
    std::mutex mutex;
    Sender<Request> sender;

    void set(Sender<Request> s) {
        std::lock_guard lock(mutex);
        sender = std::move(s);
    }
    Sender<Request> get() {
        std::lock_guard lock(mutex);
        return sender;
    }
};

template <class Request>
Installed<Request>& installed() {
    static Installed<Request> cell;
    return cell;
}

}  // namespace
}  // namespace native_image_transport

namespace native_image_generate_transport {

Result<Transport> Transport::create() {
    auto sender = native_image_transport::installed<native_image_generate::Approved>().get();
    if (!sender) return base::fail(std::string(kTransportUnavailable));
    return Transport(std::move(sender));
}

Result<native_image_transport::Bytes> Transport::send_once(const native_image_generate::Approved& approved,
                                                           std::string_view key,
                                                           const native_image_transport::Cancel& cancel,
                                                           base::MonoTime deadline,
                                                           const native_image_transport::Blocked& blocked) const {
    return sender_(approved, key, cancel, deadline, blocked);
}

void install_sender(Transport::Sender sender) {
    native_image_transport::installed<native_image_generate::Approved>().set(std::move(sender));
}

}  // namespace native_image_generate_transport

namespace native_image_edit_transport {

Result<Transport> Transport::create() {
    auto sender = native_image_transport::installed<native_image_edit::Approved>().get();
    if (!sender) return base::fail(std::string(kTransportUnavailable));
    return Transport(std::move(sender));
}

Result<native_image_transport::Bytes> Transport::send_once(const native_image_edit::Approved& approved,
                                                           std::string_view key,
                                                           const native_image_transport::Cancel& cancel,
                                                           base::MonoTime deadline,
                                                           const native_image_transport::Blocked& blocked) const {
    return sender_(approved, key, cancel, deadline, blocked);
}

void install_sender(Transport::Sender sender) {
    native_image_transport::installed<native_image_edit::Approved>().set(std::move(sender));
}

}  // namespace native_image_edit_transport
