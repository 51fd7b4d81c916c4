#pragma once
// An approved image request and the transports that send it once to the
// images API (generations, edits). The HTTP client of the transports is
// installed by the module that builds it (`install_sender`); without one a
// transport cannot be made and nothing is sent.
//
//   auto transport = TRY(native_image_generate_transport::Transport::create());
//   auto body = TRY(transport.send_once(approved, key, cancel, deadline, native_shutdown::admission_blocked));

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_image_generate {

struct Request {
    std::string prompt;
    std::string size;
};

// The request after the user accepted the potential charge; no expiry of its
// own (each later step gets the caller's deadline).
struct Approved {
    std::filesystem::path root;
    Request request;
    std::string file_name;
    std::string binding;  // the credential binding of the reviewed key
};

}  // namespace native_image_generate

namespace native_image_edit {

struct Approved {
    native_image_generate::Approved inner;
    std::vector<std::uint8_t> png;
};

}  // namespace native_image_edit

namespace native_image_transport {

using Bytes = std::vector<std::uint8_t>;
using Cancel = std::shared_ptr<std::atomic<bool>>;
using Blocked = std::function<bool()>;

inline constexpr std::string_view kTransportUnavailable = "Cannot initialize fixed image API transport";

// One exchange: the request, the key, the cancel flag, the deadline and the
// stop-waiting predicate; the response body or the failure.
template <class Request>
using Sender = std::function<Result<Bytes>(const Request&, std::string_view key, const Cancel&, base::MonoTime,
                                           const Blocked&)>;

}  // namespace native_image_transport

namespace native_image_generate_transport {

using native_image_transport::kTransportUnavailable;

// The fixed client of the generations endpoint.
class Transport {
public:
    using Sender = native_image_transport::Sender<native_image_generate::Approved>;
    // `Transport::new`: "Cannot initialize fixed image API transport" when no client can be built.
    static Result<Transport> create();
    // Sends the request once; the body or the failure message.
    Result<native_image_transport::Bytes> send_once(const native_image_generate::Approved& approved,
                                                    std::string_view key, const native_image_transport::Cancel& cancel,
                                                    base::MonoTime deadline,
                                                    const native_image_transport::Blocked& blocked) const;

private:
    explicit Transport(Sender sender) : sender_(std::move(sender)) {}
    Sender sender_;
};

// Installs the client (empty: none).
void install_sender(Transport::Sender sender);

}  // namespace native_image_generate_transport

namespace native_image_edit_transport {

using native_image_transport::kTransportUnavailable;

// The fixed client of the edits endpoint.
class Transport {
public:
    using Sender = native_image_transport::Sender<native_image_edit::Approved>;
    static Result<Transport> create();
    Result<native_image_transport::Bytes> send_once(const native_image_edit::Approved& approved, std::string_view key,
                                                    const native_image_transport::Cancel& cancel,
                                                    base::MonoTime deadline,
                                                    const native_image_transport::Blocked& blocked) const;

private:
    explicit Transport(Sender sender) : sender_(std::move(sender)) {}
    Sender sender_;
};

void install_sender(Transport::Sender sender);

}  // namespace native_image_edit_transport
