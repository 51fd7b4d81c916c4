#include "features/local_runtime/api/asset_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"
#include "features/local_runtime/api/model_integrity.hpp"
#include "platform/endpoints.hpp"
#include "platform/http/client.hpp"

namespace support::local_model {

namespace {

std::string partial_retained(const std::string& message, const std::filesystem::path& partial) {
    return message + " Partial retained at " + partial.string() +
           "; retries do not resume it and use additional disk space.";
}

bool cancel_requested(types::LocalRuntimeState& state) { return state.install_cancel_requested.load(); }

std::string reason_phrase(long status, const std::string& given) {
    if (!given.empty()) return given;
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::string status_text(long status, const std::string& reason) {
    const std::string phrase = reason_phrase(status, reason);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
}

// A percentage printed with no decimal places (rounded half to even).
std::string whole_percent(double percent) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.0f", percent);
    return buf;
}

// The nanoseconds since 1970 in decimal, or nothing before 1970.
std::optional<std::string> wall_nanos() {
    const auto since = base::clock().wall().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    unsigned __int128 value =
        static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u + static_cast<unsigned __int128>(nanos.count());
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return out;
}

// One download's guarded waits: the head and every body chunk must arrive
// within the idle limit, and no wait starts past the overall limit. The
// client polls `interrupted()` while it waits.
class Waits {
public:
    Waits(types::LocalRuntimeState& state) : state_(state) {
        overall_ = base::clock().mono() + kOverallDownloadLimit;
    }

    // Before a wait: the text that ends the download instead, if any.
    std::optional<std::string> begin() {
        if (cancel_requested(state_)) return kInstallCanceled;
        const auto now = base::clock().mono();
        if (now >= overall_) return kOverallLimit;
        idle_ = now + kIdleDownloadLimit;
        return std::nullopt;
    }

    // When the awaited step has finished: the text that drops its result, if any.
    std::optional<std::string> end() {
        if (cancel_requested(state_)) return kInstallCanceled;
        const auto now = base::clock().mono();
        if (now >= overall_ || now >= idle_) return kIdleTimeout;
        return std::nullopt;
    }

    // While waiting. A cancel request ends the wait at once rather than at the
    // idle limit, so the user is not kept waiting up to 90 seconds.
    std::optional<std::string> during() {
        if (cancel_requested(state_)) return kInstallCanceled;
        if (base::clock().mono() >= idle_) return kIdleTimeout;
        return std::nullopt;
    }

private:
    types::LocalRuntimeState& state_;
    base::MonoTime overall_;
    base::MonoTime idle_;
};

}  // namespace

std::string install_canceled_error() { return kInstallCanceled; }

void set_install_status_with_phase_progress(types::LocalRuntimeState& state, bool in_progress, std::string phase,
                                            std::string detail, double progress_percent,
                                            std::optional<double> phase_progress_percent,
                                            std::optional<std::string> error) {
    auto guard = state.install_status.lock();
    if (!guard) return;
    types::LocalModelInstallStatus& s = guard->get();
    s.in_progress = in_progress;
    s.phase = std::move(phase);
    s.detail = std::move(detail);
    s.progress_percent = progress_percent;
    s.phase_progress_percent = phase_progress_percent;
    s.error = std::move(error);
}

Result<std::string> model_hub_url(std::string_view path) {
    return TRY(platform::endpoints::base_url(kModelHubService, kModelHubDefault)) + std::string(path);
}

Status download_to_path(const std::string& url, const std::filesystem::path& target, types::LocalRuntimeState& state,
                        const std::string& phase, const std::string& detail, double progress_start,
                        double progress_span) {
    if (cancel_requested(state)) return base::fail(kInstallCanceled);
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return base::fail("Failed to create " + parent.string() + ": " + ec.message());
    }
    std::filesystem::path partial = target;
    partial.replace_extension("download-" + base::uuid_v4());
    Waits waits(state);

    set_install_status_with_phase_progress(state, true, phase, detail, progress_start, std::nullopt, std::nullopt);

    // What ended the transfer from our side, and the partial file once made.
    std::optional<std::string> stop;
    bool stop_is_failure = false;  // a text that stands as it is (status, create, write)
    int fd = -1;
    std::optional<std::uint64_t> expected;
    std::uint64_t received = 0;

    platform::http::Request request;
    request.url = url;
    request.user_agent = kModelUserAgent;
    request.follow_redirects = true;
    request.max_redirects = 10;
    request.connect_timeout = std::chrono::seconds(30);
    request.cancelled = [&] {
        if (stop) return true;
        stop = waits.during();
        return stop.has_value();
    };
    if (auto early = waits.begin()) return base::fail(*early);

    platform::http::Handlers handlers;
    handlers.on_head = [&](const platform::http::Head& head) -> Status {
        if (auto late = waits.end()) {
            stop = late;
            return base::fail(*late);
        }
        if (head.status < 200 || head.status > 299) {
            stop = "Download failed for " + target.string() + " with status " + status_text(head.status, head.reason) + ".";
            stop_is_failure = true;
            return base::fail(*stop);
        }
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            stop = "Failed to create " + partial.string() + ": " + base::last_os_error();
            stop_is_failure = true;
            return base::fail(*stop);
        }
        expected = head.content_length;
        if (auto next = waits.begin()) {
            stop = next;
            return base::fail(*next);
        }
        return base::ok();
    };
    handlers.on_data = [&](std::string_view chunk) -> Status {
        if (auto late = waits.end()) {
            stop = late;
            return base::fail(*late);
        }
        const char* p = chunk.data();
        std::size_t left = chunk.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                stop = "Failed to write " + partial.string() + ": " + base::last_os_error();
                stop_is_failure = true;
                return base::fail(*stop);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        received += chunk.size();
        if (expected && *expected > 0) {
            double percent = static_cast<double>(received) * 100.0 / static_cast<double>(*expected);
            percent = std::clamp(percent, 0.0, 100.0);
            set_install_status_with_phase_progress(state, true, phase, detail + " (" + whole_percent(percent) + "%)",
                                                   progress_start + percent / 100.0 * progress_span, percent,
                                                   std::nullopt);
        } else {
            set_install_status_with_phase_progress(state, true, phase, detail, progress_start + 0.9 * progress_span,
                                                   90.0, std::nullopt);
        }
        if (auto next = waits.begin()) {
            stop = next;
            return base::fail(*next);
        }
        return base::ok();
    };

    auto outcome = platform::http::perform(request, handlers);
    const bool have_partial = fd >= 0;
    if (fd >= 0) ::close(fd);

    auto cancelled_partial = [&]() -> Status {
        struct stat st{};
        const std::uint64_t size = ::stat(partial.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        set_install_status_with_phase_progress(
            state, true, kCancelledPartialPhase,
            "Installation cancelled. Partial download retained at " + partial.string() + " (" + std::to_string(size) +
                " bytes). It is not resumed automatically; repeated attempts use additional disk space.",
            progress_start, std::nullopt, std::nullopt);
        return base::fail(kInstallCanceled);
    };

    if (!outcome) {
        if (stop && stop_is_failure) return base::fail(*stop);
        if (stop) {
            if (!have_partial) return base::fail(*stop);
            if (cancel_requested(state)) return cancelled_partial();
            return base::fail(partial_retained(*stop, partial));
        }
        const auto& error = outcome.error();
        if (error.kind == platform::http::Failure::setup || error.kind == platform::http::Failure::bad_pin)
            return base::fail("Failed to build download client: " + error.message);
        if (!have_partial) return base::fail(kConnectionFailed);
        if (cancel_requested(state)) return cancelled_partial();
        return base::fail("Download read failed. Partial retained at " + partial.string() +
                          "; retries do not resume it and use additional disk space.");
    }
    if (!have_partial) return base::fail(kConnectionFailed);  // no head reached us
    if (cancel_requested(state)) return cancelled_partial();
    if (::rename(partial.c_str(), target.c_str()) != 0)
        return base::fail("Failed to activate download; no delete fallback was attempted. Partial retained (" +
                          partial.string() + " -> " + target.string() + "): " + base::last_os_error());
    set_install_status_with_phase_progress(state, true, phase, detail + " complete.", progress_start + progress_span,
                                           std::nullopt, std::nullopt);
    return base::ok();
}

Status install_verified_gguf_asset(const std::string& url, const std::filesystem::path& destination,
                                   types::LocalRuntimeState& state, const std::string& phase,
                                   const std::string& detail, const std::optional<AssetPin>& pin,
                                   double progress_start, double progress_span) {
    if (cancel_requested(state)) return base::fail(kInstallCanceled);

    // The verification pass's progress: cancel, else show the bytes so far.
    auto check = [&](const char* lead) {
        return [&state, &phase, progress_start, lead](std::uint64_t done, std::uint64_t total) -> Status {
            if (cancel_requested(state)) return base::fail(kInstallCanceled);
            set_install_status_with_phase_progress(
                state, true, phase, lead + std::to_string(done) + "/" + std::to_string(total) + " bytes",
                progress_start, std::nullopt, std::nullopt);
            return base::ok();
        };
    };

    struct stat st{};
    if (::stat(destination.c_str(), &st) == 0) {
        if (!pin) return base::ok();
        auto verdict = model_integrity::verify_async_with(destination, pin->size, pin->sha256,
                                                          check("Verifying installed model: "));
        if (verdict) return base::ok();
        const std::string& text = verdict.error();
        if (!text.starts_with(model_integrity::kSizeMismatchPrefix) &&
            !text.starts_with(model_integrity::kShaMismatchPrefix))
            return base::fail(text);
        TRY(model_integrity::quarantine(destination));
    }

    const auto stamp = wall_nanos();
    if (!stamp) return base::fail("Cannot name model staging directory: the clock reads before 1970");
    std::filesystem::path staging = destination;
    staging.replace_extension("staging-" + std::to_string(::getpid()) + "-" + *stamp);
    if (::mkdir(staging.c_str(), 0777) != 0)
        return base::fail("Cannot reserve model staging directory: " + base::last_os_error());
    if (!destination.has_filename()) return base::fail(kNoDestinationName);
    const std::filesystem::path staged = staging / destination.filename();

    TRY(download_to_path(url, staged, state, phase, detail, progress_start, progress_span));
    if (pin)
        TRY(model_integrity::verify_async_with(staged, pin->size, pin->sha256, check("Verifying download: ")));
    if (cancel_requested(state)) return base::fail(kInstallCanceled);
    if (::link(staged.c_str(), destination.c_str()) != 0)
        return base::fail("Cannot activate verified model without overwriting another install: " +
                          base::last_os_error());
    return base::ok();
}

}  // namespace support::local_model
