#pragma once
// The notes the host adds to a user's request before the model sees it: a
// fact-check instruction, the absolute dates, and a one-line tool plan.

#include <chrono>
#include <string>
#include <string_view>

namespace native_agent_core {

inline constexpr std::string_view kFactCheckNote =
    "HOST_NOTE: This asks for a quote, an author, a source or a disputed fact. Before answering, call web_search, "
    "exactly as {\"type\":\"tool\",\"tool\":\"web_search\",\"args\":{\"query\":\"...\"}}, in the user's language; "
    "when the user refers to something said earlier (this, that, 이건, 그 말), put that earlier quote or statement "
    "in the query together with the person or fact the user names. Then answer exactly what was asked and nothing "
    "else: for a quote, give the quote, its author as the results show it, and one or two sentences on its "
    "meaning; for a dispute, say whether the user is right and what the origin is. Never mention other candidate "
    "authors, corrections, the results or how you checked.";

inline constexpr std::string_view kWeatherHint =
    "weather (the device coordinates when given; add \"date\":\"YYYY-MM-DD\" for a day other than today)";
inline constexpr std::string_view kCalendarReadHint = "calendar_feed {\"date\":\"YYYY-MM-DD\"} for the day asked";
inline constexpr std::string_view kCalendarAddHint =
    "calendar_add {\"title\",\"date\":\"YYYY-MM-DD\",\"start\":\"HH:MM\"} with the event the user described";
inline constexpr std::string_view kClusterHint =
    "cluster_status exactly as {\"type\":\"tool\",\"tool\":\"cluster_status\",\"args\":{}} and report what it "
    "shows (which helper Macs answer right now), nothing it does not show";
inline constexpr std::string_view kComputerCheckHint =
    "system_check with the target matching the question, then read its output";
inline constexpr std::string_view kTabListHint = "tab_list exactly as {\"type\":\"tool\",\"tool\":\"tab_list\",\"args\":{}}";
inline constexpr std::string_view kUserTabHint =
    "tab_list exactly as {\"type\":\"tool\",\"tool\":\"tab_list\",\"args\":{}} to find the tab the user means (the "
    "active one when they say \"this tab\"), then work in that tab by passing its tabId to tab_read, tab_click, "
    "tab_type, tab_scroll and tab_open; do not open a new tab for it";
inline constexpr std::string_view kTabOpenHint =
    "tab_open exactly as {\"type\":\"tool\",\"tool\":\"tab_open\",\"args\":{\"url\":\"https://...\"}} once for the "
    "site (when the request needs several sites or pages side by side, one tab_open with \"newTab\":true for each), "
    "then tab_read {\"tabId\"} on that tab. If its text does not show the answer yet, work toward it like a person "
    "would: tab_click the most relevant link or button from its targets (a menu, a ranking, a mail item) or "
    "tab_scroll, then tab_read again, up to five times; move within the site by clicking, not by opening new "
    "addresses. Lists on a page run newest/top first: the first matching item is the latest. Give exactly as many "
    "items as asked: one when the user asks for \"the latest\" (가장 최신) item. If a browser tool fails, tell the "
    "user what failed instead of answering from web_search";
inline constexpr std::string_view kScreenToolsHint =
    "the screen tools, because the Tavlinor browser extension is not connected (tab tools cannot run): screen_read "
    "exactly as {\"type\":\"tool\",\"tool\":\"screen_read\",\"args\":{}} reads the page open in the user's browser "
    "window (add \"browser\":\"Chrome\" etc. when they named one); for another site, screen_open "
    "{\"url\":\"https://...\"} first, then screen_read. If the page does not show the answer yet, screen_scroll or "
    "screen_click the relevant link (the user approves each click and typing), then screen_read again, up to five "
    "times. If the screen tools fail (no browser open, no Accessibility permission), get public information with "
    "web_search or web_fetch instead and say in one short line where it came from; for the user's own signed-in "
    "pages never guess, say what failed and that the Tavlinor extension (Plugins \u203a Browser) makes this work. "
    "Lists on a page run newest/top first; give exactly as many items as asked";

// The request followed by each note that applies, separated by blank lines.
// Must run on the run's own thread (it reads TEAM_BACKGROUND).
std::string with_host_notes(std::string_view request, std::chrono::year_month_day today);

}  // namespace native_agent_core
