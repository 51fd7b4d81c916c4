#include "features/checks/date_notes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "features/checks/request_classifiers.hpp"
#include "features/checks/text.hpp"
#include "base/text.hpp"

namespace native_agent_core {

using namespace std::chrono;

namespace {

constexpr std::array<std::string_view, 7> kKoDays = {"월요일", "화요일", "수요일", "목요일", "금요일", "토요일", "일요일"};
constexpr std::array<std::string_view, 7> kKoShort = {"월", "화", "수", "목", "금", "토", "일"};
constexpr std::array<std::string_view, 7> kEnDays = {"monday", "tuesday", "wednesday", "thursday",
                                                     "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 7> kEnAbbrev = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

unsigned weekday_index(sys_days d) { return weekday(d).iso_encoding() - 1; }

std::string ymd_text(year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

struct Entry {
    std::size_t pos;
    std::string text;
};

void add(std::vector<Entry>& entries, std::size_t pos, std::string_view label, const std::string& date) {
    std::string prefix = std::string(label) + " =";
    for (const auto& e : entries)
        if (e.text.starts_with(prefix)) return;
    entries.push_back({pos, std::string(label) + " = " + date});
}

std::optional<year_month_day> parse_date10(std::string_view s) {
    if (s.size() < 10) return std::nullopt;
    auto dig = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!dig(i)) return std::nullopt;
    if (s[4] != '-' || s[7] != '-') return std::nullopt;
    int y = std::stoi(std::string(s.substr(0, 4)));
    unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
    unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
    year_month_day ymd{year{y}, month{m}, day{d}};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

}  // namespace

namespace detail {
std::vector<std::string> full_dates(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t at = s.find("20"); at != std::string_view::npos; at = s.find("20", at + 1))
        if (parse_date10(s.substr(at))) out.emplace_back(s.substr(at, 10));
    return out;
}
}  // namespace detail

std::string date_text(year_month_day d) {
    unsigned w = weekday_index(sys_days(d));
    std::string s = ymd_text(d) + " (";
    s += kKoDays[w];
    s += ", ";
    s += kEnAbbrev[w];
    s += ")";
    return s;
}

std::optional<std::string> date_note(std::string_view request, year_month_day today_ymd) {
    const std::string t = text::lower(text::location_free(request));
    const sys_days today(today_ymd);
    const unsigned W = weekday_index(today);
    const sys_days M = today - days(W);
    auto dt = [](sys_days d) { return date_text(year_month_day(d)); };
    std::vector<Entry> entries;

    for (unsigned i = 0; i < 7; ++i) {
        for (std::string_view name : {kKoDays[i], kEnDays[i]}) {
            for (std::size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + name.size())) {
                std::string_view before = base::text::trim_end(std::string_view(t).substr(0, at));
                sys_days day;
                std::string label;
                auto ends = [&](std::initializer_list<std::string_view> words) -> std::optional<std::string_view> {
                    for (auto w : words)
                        if (before.ends_with(w)) return w;
                    return std::nullopt;
                };
                if (auto w = ends({"다음주", "다음 주", "담주", "next"})) {
                    day = M + days(i + 7);
                    label = std::string(*w) + " " + std::string(name);
                } else if (auto w2 = ends({"지난주", "지난 주", "저번주", "저번 주", "last"})) {
                    day = M + days(i) - days(7);
                    label = std::string(*w2) + " " + std::string(name);
                } else if (auto w3 = ends({"이번주", "이번 주", "금주", "this"})) {
                    day = M + days(i);
                    label = std::string(*w3) + " " + std::string(name);
                } else {
                    day = today + days((i + 7 - W) % 7);
                    label = std::string(name);
                }
                add(entries, at, label, dt(day));
            }
        }
    }

    static constexpr std::array<std::pair<std::string_view, int>, 10> kRelative = {{{"오늘", 0},
                                                                                     {"내일", 1},
                                                                                     {"모레", 2},
                                                                                     {"글피", 3},
                                                                                     {"어제", -1},
                                                                                     {"그저께", -2},
                                                                                     {"그제", -2},
                                                                                     {"today", 0},
                                                                                     {"tomorrow", 1},
                                                                                     {"yesterday", -1}}};
    for (auto [word, offset] : kRelative)
        if (auto at = t.find(word); at != std::string::npos) add(entries, at, word, dt(today + days(offset)));

    auto weekend = [&](std::initializer_list<std::string_view> phrases, int first) {
        for (auto p : phrases) {
            auto at = t.find(p);
            if (at == std::string::npos) continue;
            for (const auto& e : entries)
                if (e.text.find("주말") != std::string::npos || e.text.find("weekend") != std::string::npos) return;
            add(entries, at, p, dt(M + days(first)) + " ~ " + dt(M + days(first + 1)));
            return;
        }
    };
    weekend({"다음 주말", "다음주말", "next weekend"}, 12);
    weekend({"이번 주말", "이번주말", "주말", "this weekend", "weekend"}, 5);

    if (entries.empty()) {
        static constexpr std::array<std::pair<std::string_view, int>, 6> kWeeks = {
            {{"다음주", 7}, {"다음 주", 7}, {"담주", 7}, {"이번주", 0}, {"이번 주", 0}, {"금주", 0}}};
        for (auto [word, offset] : kWeeks) {
            auto at = t.find(word);
            if (at == std::string::npos) continue;
            sys_days S = M + days(offset);
            std::string s = dt(S) + " ~ " + dt(S + days(6)) + " (each day: ";
            for (int k = 0; k < 7; ++k) {
                year_month_day d(S + days(k));
                char buf[8];
                std::snprintf(buf, sizeof buf, "%02u-%02u", static_cast<unsigned>(d.month()),
                              static_cast<unsigned>(d.day()));
                if (k) s += ", ";
                s += buf;
                s += " ";
                s += kKoShort[k];
            }
            s += ")";
            add(entries, at, word, s);
            break;
        }
    }

    if (entries.empty()) return std::nullopt;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pos < b.pos; });

    std::string tail;
    if (needs_weather(request)) {
        sys_days H = today + days(8);
        bool later = false;
        for (const auto& e : entries)
            for (const auto& d : detail::full_dates(e.text))
                if (sys_days(*parse_date10(d)) > H) later = true;
        if (later)
            tail = " Weather forecasts reach only to " + dt(H) +
                   ": for a later day say there is no forecast for it yet and give no numbers.";
    }
    std::string note = "HOST_DATES (computed from today, " + dt(today) + "; use these exact dates, do not recount): ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) note += "; ";
        note += entries[i].text;
    }
    note += ".";
    note += tail;
    return note;
}

nlohmann::json weather_for_question(std::string_view request, const nlohmann::json& weather, year_month_day today) {
    nlohmann::json copy = weather;
    auto note = date_note(request, today);
    if (!note) return copy;
    auto cut = note->rfind("):");
    std::string_view part = cut == std::string::npos ? std::string_view(*note) : std::string_view(*note).substr(cut + 2);
    auto dates = detail::full_dates(part);
    if (dates.empty()) return copy;
    if (copy.is_object()) {
        auto it = copy.find("forecast");
        if (it != copy.end() && it->is_array()) {
            nlohmann::json kept = nlohmann::json::array();
            for (auto& day : *it) {
                auto d = day.is_object() ? day.find("dateLocal") : day.end();
                if (day.is_object() && d != day.end() && d->is_string() &&
                    std::find(dates.begin(), dates.end(), d->get_ref<const std::string&>()) != dates.end())
                    kept.push_back(day);
            }
            *it = std::move(kept);
        }
    }
    std::string today_text = ymd_text(today);
    bool asks_today = std::find(dates.begin(), dates.end(), today_text) != dates.end();
    std::string t = text::lower(text::location_free(request));
    if (!asks_today && !text::contains_any(t, {"지금", "현재", "now", "right now"}) && copy.is_object())
        copy.erase("current");
    return copy;
}

std::optional<std::string> forecast_gap(std::string_view request, const nlohmann::json& weather,
                                        year_month_day today) {
    auto note = date_note(request, today);
    if (!note) return std::nullopt;
    if (!weather.is_object()) return std::nullopt;
    auto f = weather.find("forecast");
    if (f == weather.end() || !f->is_array()) return std::nullopt;
    std::vector<std::string> have;
    for (const auto& day : *f)
        if (day.is_object())
            if (auto d = day.find("dateLocal"); d != day.end() && d->is_string())
                have.push_back(d->get<std::string>());
    if (have.empty()) return std::nullopt;
    std::vector<std::string> missing;
    for (auto& d : detail::full_dates(*note))
        if (std::find(have.begin(), have.end(), d) == have.end() &&
            std::find(missing.begin(), missing.end(), d) == missing.end())
            missing.push_back(d);
    if (missing.empty()) return std::nullopt;
    std::string s = "HOST_NOTE: This forecast covers only " + have.front() + " to " + have.back() + ". ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) s += ", ";
        s += missing[i];
    }
    s += " is not in it: say the forecast does not reach that day yet, and do not give any other day's numbers for it.";
    return s;
}

}  // namespace native_agent_core
