#pragma once
// The one HTTP client (libcurl). Every outgoing request of the product goes
// through it: the provider transport, web fetch, the updater and the local
// server's readiness probe.
//
// - Trust: the system's roots plus the certificates of TAVLINOR_EXTRA_CA,
//   added to them and never replacing them; or, with a pinned certificate,
//   that one certificate and nothing else.
// - Limits: a request body above its limit is refused before anything is
//   sent; a response is refused when it declares a length above its limit,
//   and before a chunk would take the body past it (a body of exactly the
//   limit is accepted).
// - Cancellation: the cancel test is made before the transfer, in every
//   callback and at least every poll interval (50 ms by default); a cancel
//   aborts the transfer.
// - Redirects are not followed unless the request allows them (https only).
// - Streams: the head is handed over once, before any body byte; the body
//   arrives chunk by chunk (server-sent event lines, downloads).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform::http {

struct Head {
    long status = 0;
    std::string reason;  // the status line's reason phrase (empty on HTTP/2)
    // Every header line of the final response in order: lower-case name, value trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length;  // as declared

    // Every value of the header `name` (lower case), in order.
    std::vector<std::string_view> values(std::string_view name) const;
};

struct Request {
    std::string url;
    std::string method = "GET";  // "GET" or "POST"
    std::string body;            // sent with POST
    std::vector<std::string> headers;  // "Name: value"; "Name:" removes a default header
    std::string protocols = "http,https";
    std::string user_agent;

    std::optional<std::string> pinned_der;  // the only trusted certificate
    bool follow_redirects = false;          // to https addresses only
    long max_redirects = 5;
    bool no_proxy = false;
    std::vector<std::string> resolve;     // CURLOPT_RESOLVE entries "host:port:addr[,addr]"
    std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries

    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds total_timeout{0};  // 0: none
    // Abort when fewer than `low_speed_bytes` per second arrive for `low_speed_time`.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};

    std::size_t max_request_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t max_response_bytes = std::numeric_limits<std::size_t>::max();

    std::function<bool()> cancelled;  // polled; true aborts
    std::chrono::milliseconds poll_interval{50};
};

enum class Failure {
    request_too_large,  // the body is above max_request_bytes; nothing was sent
    bad_pin,            // the pinned certificate is not one DER certificate
    setup,              // the client could not be built
    cancelled,
    too_large,          // the response declared or delivered more than allowed
    refused,            // a handler refused the head or a chunk (its text in `message`)
    transport,          // connection, TLS, time-out or read failure
};

struct Error {
    Failure kind;
    bool head_received = false;  // the final head had arrived
    std::string message;         // the handler's text, or libcurl's description
};

template <class T>
using Outcome = std::expected<T, Error>;

struct Handlers {
    // Once, with the final head, before any body byte (an error refuses the response).
    std::function<Status(const Head&)> on_head;
    // Each body chunk, in order (an error aborts the transfer).
    std::function<Status(std::string_view)> on_data;
};

// Runs one request; the final head on success.
Outcome<Head> perform(const Request& request, const Handlers& handlers);

struct Response {
    Head head;
    std::string body;
};
// Runs one request and keeps the whole body (within max_response_bytes).
Outcome<Response> fetch(const Request& request, std::function<Status(const Head&)> on_head = {});

}  // namespace platform::http
