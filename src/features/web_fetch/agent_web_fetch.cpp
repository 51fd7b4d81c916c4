#include "features/web_fetch/agent_web_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/channel.hpp"
#include "base/thread.hpp"

namespace native_agent_web_fetch {

std::atomic<bool> DNS_BUSY{false};

namespace {

Result<std::vector<IpAddress>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), "443", &hints, &list) != 0) return base::fail(std::string(kDnsFailed));
    std::vector<IpAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    freeaddrinfo(list);
    return out;
}

std::mutex& resolver_mutex() {
    static std::mutex m;
    return m;
}

Resolver& resolver_slot() {
    static Resolver r = system_resolve;
    return r;
}

Resolver current_resolver() {
    std::lock_guard lock(resolver_mutex());
    return resolver_slot();
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    std::string s(text);
    IpAddress a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

bool is_public(const IpAddress& address) {
    const auto& o = address.bytes;
    if (!address.v6) {
        unsigned a = o[0], b = o[1], c = o[2];
        if (a == 0 || a == 10 || a == 127) return false;
        if (a == 100 && b >= 64 && b <= 127) return false;
        if (a == 169 && b == 254) return false;
        if (a == 172 && b >= 16 && b <= 31) return false;
        if (a == 192 && (b == 0 || b == 2 || b == 168)) return false;
        if (a == 192 && b == 88 && c == 99) return false;
        if (a == 198 && (b == 18 || b == 19)) return false;
        if (a == 198 && b == 51 && c == 100) return false;
        if (a == 203 && b == 0 && c == 113) return false;
        if (a >= 224) return false;
        return true;
    }
    unsigned g0 = (unsigned(o[0]) << 8) | o[1];
    unsigned g1 = (unsigned(o[2]) << 8) | o[3];
    if (g0 < 0x2000 || g0 > 0x3FFF) return false;
    if (g0 == 0x2001 && g1 < 0x0200) return false;
    if (g0 == 0x2001 && g1 == 0x0DB8) return false;
    if (g0 == 0x2002) return false;
    if (g0 == 0x3FFF && g1 < 0x1000) return false;
    return true;
}

base::Status check(const CancelFlag& cancel, Deadline deadline) {
    if (cancel.load(std::memory_order_acquire)) return base::fail(std::string(kCancelled));
    if (base::clock().mono() < deadline) return base::ok();
    return base::fail(std::string(kTimedOut));
}

Resolver set_resolver(Resolver resolver) {
    std::lock_guard lock(resolver_mutex());
    Resolver previous = std::move(resolver_slot());
    resolver_slot() = resolver ? std::move(resolver) : Resolver(system_resolve);
    return previous;
}

Result<std::vector<IpAddress>> resolve(const CancelFlag& cancel, Deadline deadline, std::string host) {
    bool expected = false;
    if (!DNS_BUSY.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return base::fail(std::string(kDnsBusy));
    // The lookup thread sends the addresses, or nothing when the lookup failed
    // (whose text is always the same). Carrying no error text keeps the answer
    // a plain vector instead of a union of a vector and a string.
    using Answer = std::optional<std::vector<IpAddress>>;
    auto [tx, rx] = base::oneshot<Answer>();
    auto lookup = current_resolver();
    auto sender = std::make_shared<base::OneShotSender<Answer>>(std::move(tx));
    auto thread = base::spawn_thread(
        {.name = "native-fetch-dns"},
        [sender, host = std::move(host), lookup = std::move(lookup)]() mutable {
            // Cleared however the thread ends, unwinding included.
            struct Release {
                ~Release() { DNS_BUSY.store(false, std::memory_order_release); }
            } release;
            Answer answer;
            if (auto found = lookup(host)) {
                if (found->size() > kResolverKeep) found->resize(kResolverKeep);
                answer = std::move(*found);
            }
            sender->send(std::move(answer));
            sender.reset();
        });
    if (!thread) {
        DNS_BUSY.store(false, std::memory_order_release);
        return base::fail(std::string(kDnsNoThread));
    }
    thread->detach();
    auto answered = [](Answer answer) -> Result<std::vector<IpAddress>> {
        if (!answer) return base::fail(std::string(kDnsFailed));
        return std::move(*answer);
    };
    while (true) {
        TRY(check(cancel, deadline));
        auto got = rx.try_recv();
        if (got) return answered(std::move(*got));
        if (got.error() == base::RecvError::disconnected) return base::fail(std::string(kDnsStopped));
        // Wait for the answer, but never longer than one polling interval.
        auto waited = rx.recv_for(kPollInterval);
        if (waited) {
            TRY(check(cancel, deadline));
            return answered(std::move(*waited));
        }
        if (waited.error() == base::RecvError::disconnected) return base::fail(std::string(kDnsStopped));
    }
}

Result<PreparedFetch> PreparedFetch::prepare(const nlohmann::json& args) {
    if (!args.is_object()) return base::fail(std::string(kArgsNotObject));
    if (args.size() != 1) return base::fail(std::string(kOnlyUrl));
    auto it = args.find("url");
    if (it == args.end() || !it->is_string()) return base::fail(std::string(kNeedsUrl));
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > kMaxUrlBytes) return base::fail(std::string(kUrlTooLong));
    auto url = base::url::parse(text);
    if (!url) return base::fail(std::string(kInvalidUrl));
    if (url->scheme != "https" || url->effective_port() != 443u || !url->username.empty() || url->password ||
        url->fragment)
        return base::fail(std::string(kOnlyPublicHttps));
    if (!url->host || url->host->empty()) return base::fail(std::string(kHostMissing));
    std::string_view host = *url->host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (auto ip = IpAddress::parse(host); ip && !is_public(*ip)) return base::fail(std::string(kNonpublicIp));
    return PreparedFetch(std::move(*url));
}

nlohmann::json PreparedFetch::approval_summary() const {
    return nlohmann::json{{"url", url_.serialize()}, {"method", "GET"}, {"warning", std::string(kApprovalWarning)}};
}

}  // namespace native_agent_web_fetch
