#include "features/github/gateway/runtime.hpp"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <set>

#include "base/files.hpp"
#include "base/rfc3339.hpp"
#include "base/text.hpp"

namespace gateway::runtime {

namespace {

namespace json = base::json;

std::string now_text() { return base::rfc3339_utc(base::wall_now()); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// "H:MM" / "HH:MM" -> minutes of the day.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text) {
    text = base::text::trim(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits, int max) -> std::optional<int> {
        if (digits.empty() || digits.size() > 2) return std::nullopt;
        int v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        if (v > max) return std::nullopt;
        return v;
    };
    auto hour = number(text.substr(0, colon), 23);
    auto minute = number(text.substr(colon + 1), 59);
    if (!hour || !minute) return std::nullopt;
    return std::pair{*hour, *minute};
}

// A weekday name (English, full or three letters) or number (0 or 7 Sunday,
// 1 Monday ... 6 Saturday) -> tm_wday.
std::optional<int> parse_weekday(std::string_view text) {
    static const char* const names[] = {"sunday", "monday", "tuesday", "wednesday",
                                        "thursday", "friday", "saturday"};
    text = base::text::trim(text);
    for (int d = 0; d < 7; ++d) {
        std::string_view full = names[d];
        if (text == full || text == full.substr(0, 3)) return d;
    }
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') return (text[0] - '0') % 7;
    return std::nullopt;
}

struct Schedule {
    int hour = 0;
    int minute = 0;
    std::set<int> weekdays;  // empty for the daily form
    int search_days = 7;
};

std::optional<Schedule> parse_schedule(std::string_view schedule_type) {
    std::string s = ascii_lower(base::text::trim(schedule_type));
    Schedule schedule;
    std::string_view rest = s;
    if (rest.starts_with("daily@")) {
        auto time = parse_time_of_day(rest.substr(6));
        if (!time) return std::nullopt;
        schedule.hour = time->first;
        schedule.minute = time->second;
        return schedule;
    }
    if (!rest.starts_with("weekly@")) return std::nullopt;
    rest.remove_prefix(7);
    auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto time = parse_time_of_day(rest.substr(at + 1));
    if (!time) return std::nullopt;
    std::string_view days = rest.substr(0, at);
    while (true) {
        auto comma = days.find(',');
        auto day = parse_weekday(days.substr(0, comma));
        if (!day) return std::nullopt;
        schedule.weekdays.insert(*day);
        if (comma == std::string_view::npos) break;
        days.remove_prefix(comma + 1);
    }
    schedule.hour = time->first;
    schedule.minute = time->second;
    schedule.search_days = 14;
    return schedule;
}

bool local_tm(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

bool on_schedule(const std::tm& local, const Schedule& schedule) {
    if (local.tm_hour != schedule.hour || local.tm_min != schedule.minute) return false;
    return schedule.weekdays.empty() || schedule.weekdays.contains(local.tm_wday);
}

Result<GatewayRuntimeStore> parse_store(std::string_view text) {
    auto store = json::from_text<GatewayRuntimeStore>(text);
    if (!store) return base::fail(std::string(kParseFailed) + store.error());
    return store;
}

void refresh_next_runs(GatewayRuntimeStore& store, base::WallTime now) {
    for (auto& job : store.cron_jobs) job.runtime.next_run_at = refreshed_next_run(job, now);
}

// Load, change, stamp and save; the file is unchanged when any step fails.
template <class Change>
Result<GatewayRuntimeStore> update(const std::filesystem::path& file, Change&& change) {
    GatewayRuntimeStore store = TRY(load_gateway_runtime_file(file));
    change(store);
    store.updated_at = now_text();
    TRY(save_gateway_runtime_file(file, store));
    return store;
}

}  // namespace

std::optional<std::string> refreshed_next_run(const types::GatewayCronJob& job, base::WallTime now) {
    const auto& stored = job.runtime.next_run_at;
    if (!equals_ignore_ascii_case(job.status, "active")) return stored;
    auto schedule = parse_schedule(job.schedule_type);
    if (!schedule) return stored;

    if (stored) {
        if (auto parsed = base::parse_rfc3339(*stored)) {
            std::tm local{};
            if (local_tm(std::chrono::system_clock::to_time_t(*parsed), local) && on_schedule(local, *schedule))
                return stored;
        }
    }

    std::time_t now_t = std::chrono::system_clock::to_time_t(now);
    std::tm today{};
    if (!local_tm(now_t, today)) return std::nullopt;
    for (int day = 0; day <= schedule->search_days; ++day) {
        std::tm candidate{};
        candidate.tm_year = today.tm_year;
        candidate.tm_mon = today.tm_mon;
        candidate.tm_mday = today.tm_mday + day;
        candidate.tm_hour = schedule->hour;
        candidate.tm_min = schedule->minute;
        candidate.tm_isdst = -1;
        std::time_t t = std::mktime(&candidate);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm check{};
        // A time that the local clock skips that day is no occurrence.
        if (!local_tm(t, check) || !on_schedule(check, *schedule)) continue;
        auto at = std::chrono::system_clock::from_time_t(t);
        if (at > now) return base::rfc3339_local(at);
    }
    return std::nullopt;
}

GatewayRuntimeStore new_store(const std::string& now) {
    GatewayRuntimeStore store;
    store.updated_at = now;
    store.managed_browser.status = "idle";
    store.managed_browser.service_url = "managed-browser://local";
    store.managed_browser.detail = std::string(kIdleBrowserDetail);
    store.managed_browser.updated_at = now;
    store.github_connector.status = "disconnected";
    store.github_connector.updated_at = now;
    store.telegram_connector.status = "disconnected";
    store.telegram_connector.updated_at = now;
    return store;
}

Result<GatewayRuntimeStore> load_gateway_runtime_file(const std::filesystem::path& file) {
    auto bytes = base::read_file_if_exists(file);
    if (!bytes) return base::fail(std::string(kReadFailed) + file.string() + ": " + bytes.error());
    GatewayRuntimeStore store = *bytes ? TRY(parse_store(**bytes)) : new_store(now_text());
    refresh_next_runs(store, base::wall_now());
    return store;
}

Status save_gateway_runtime_file(const std::filesystem::path& file, const GatewayRuntimeStore& store) {
    std::string text = json::to_pretty(store);
    base::AtomicWriteOptions options;
    options.mode = 0600;
    options.exact_mode = true;
    options.temp_name = file.filename().string() + ".tmp-" + std::to_string(::getpid());
    if (auto written = base::write_atomic(file, text, options); !written)
        return base::fail(std::string(kWriteFailed) + file.string() + ": " + written.error());
    return base::ok();
}

Result<GatewayRuntimeStore> register_runtime_canvas_file(const std::filesystem::path& file,
                                                         types::GatewayCanvas canvas) {
    return update(file, [&](GatewayRuntimeStore& store) {
        if (!canvas.runtime.runtime_owned) {
            canvas.runtime = types::RuntimeLifecycleMeta{};
            canvas.runtime.runtime_owned = true;
            canvas.runtime.lifecycle_state = "active";
        }
        for (auto& existing : store.canvases) {
            if (existing.id == canvas.id) {
                existing = std::move(canvas);
                return;
            }
        }
        store.canvases.push_back(std::move(canvas));
    });
}

Result<GatewayRuntimeStore> clear_runtime_canvas_file(const std::filesystem::path& file,
                                                      std::string_view canvas_id) {
    return update(file, [&](GatewayRuntimeStore& store) {
        std::erase_if(store.canvases, [&](const types::GatewayCanvas& c) { return c.id == canvas_id; });
    });
}

Result<types::ManagedBrowserServiceState> set_managed_browser_service_file(
    const std::filesystem::path& file, types::ManagedBrowserServiceState state) {
    GatewayRuntimeStore store = TRY(update(file, [&](GatewayRuntimeStore& s) { s.managed_browser = state; }));
    return store.managed_browser;
}

types::GitHubConnectorState apply_github_change(types::GitHubConnectorState record, const GitHubChange& change,
                                                const std::string& now) {
    using namespace github_change;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, SignInStarted>) {
                record.enabled = true;
                record.status = "authorizing";
                record.login.reset();
                record.last_error.reset();
                record.token_metadata.reset();
            } else if constexpr (std::is_same_v<C, InstallationIncomplete>) {
                record.enabled = true;
                record.status = "authorizing";
                record.login = c.login;
                record.last_error = std::string(kInstallationIncomplete);
            } else if constexpr (std::is_same_v<C, Connected>) {
                types::GitHubTokenMetadata facts;
                facts.scope = c.scope;
                facts.token_type = c.token_type;
                bool keep = record.token_metadata &&
                            !base::text::trim(record.token_metadata->acquired_at).empty();
                facts.acquired_at = keep ? record.token_metadata->acquired_at : now;
                facts.verified_at = now;
                facts.expires_at.reset();
                record.enabled = true;
                record.status = "connected";
                record.login = c.login;
                record.last_error.reset();
                record.token_metadata = std::move(facts);
            } else if constexpr (std::is_same_v<C, Failed>) {
                record.enabled = c.enabled;
                record.status = "error";
                record.last_error = c.message;
            } else {
                record.enabled = false;
                record.status = "disconnected";
                record.login.reset();
                record.last_error = c.note;
                record.token_metadata.reset();
            }
        },
        change);
    record.updated_at = now;
    return record;
}

Result<types::GitHubConnectorState> update_github_connector_file(const std::filesystem::path& file,
                                                                 const GitHubChange& change) {
    GatewayRuntimeStore store = TRY(load_gateway_runtime_file(file));
    std::string now = now_text();
    store.github_connector = apply_github_change(std::move(store.github_connector), change, now);
    store.updated_at = now;
    TRY(save_gateway_runtime_file(file, store));
    return store.github_connector;
}

}  // namespace gateway::runtime
