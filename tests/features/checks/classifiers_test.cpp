// Request classifiers, date and weather notes, and the host notes.

#include <gtest/gtest.h>

#include <thread>

#include "features/browser_bridge/api/browser_extension.hpp"
#include "features/checks/date_notes.hpp"
#include "features/checks/host_notes.hpp"
#include "features/checks/request_classifiers.hpp"
#include "features/checks/tool_result_projection.hpp"

using nlohmann::json;
using namespace native_agent_core;
using namespace std::chrono;

namespace {

constexpr year_month_day kToday{year{2026}, month{12}, day{16}};  // a Wednesday
const std::string kLocation = "\n\n[Current device location: 37.5665, 126.9780. Use it for weather questions.]";

struct ExtensionConnected {
    explicit ExtensionConnected(bool on) {
        if (on) native_browser_extension::record_connection(1);
        else native_browser_extension::record_disconnect();
    }
    ~ExtensionConnected() { native_browser_extension::record_disconnect(); }
};

struct TeamBackground {
    TeamBackground() { TEAM_BACKGROUND = true; }
    ~TeamBackground() { TEAM_BACKGROUND = false; }
};

TEST(Classifiers, Math) {
    struct Case { std::string text; bool want; };
    for (auto& [t, want] : std::vector<Case>{
             {"What is 15% of 80?", true},
             {"12 apples", false},
             {"1.5.3 plus", false},
             {"Meet on 2026-12-16 at 3 plus", false},
             {"see https://x.com/1/2 plus 3", false},
             {"평균 기온 알려줘" + kLocation, true},
             {"3/4 + 1/2", true},
             {"3*4", true},
             {"5 - 3", false},
             {"(2026/12/16) 4 times", false},
             {"", false}})
        EXPECT_EQ(needs_math(t), want) << t;
}

TEST(Classifiers, SystemClusterBrowser) {
    ExtensionConnected off(false);
    struct Case { std::string text; bool system, cluster, browser; };
    for (auto& [t, sys, clu, br] : std::vector<Case>{
             {"Check the battery", true, false, false},
             {"battery", false, false, false},
             {"battery?", true, false, false},
             {"How is my cluster network?", true, true, false},
             {"naver", false, false, true},
             {"google.com", false, false, false},
             {"open google.com", false, false, true},
             {"다음 주 일정 열어줘", false, false, true},
             {"open the file", false, false, false},
             {"Summarize this tab", false, false, true},
             {"weather" + kLocation, false, false, false}}) {
        EXPECT_EQ(needs_system_check(t), sys) << t;
        EXPECT_EQ(needs_cluster(t), clu) << t;
        EXPECT_EQ(needs_browser(t), br) << t;
    }
    TeamBackground team;
    EXPECT_FALSE(needs_browser("크롬 열어줘"));
    // The flag belongs to the thread that set it: another thread still asks.
    bool other = false;
    std::thread([&] { other = needs_browser("크롬 열어줘"); }).join();
    EXPECT_TRUE(other);
}

TEST(Classifiers, RequiredToolGroups) {
    auto names = [](std::string_view req) {
        std::vector<std::vector<std::string_view>> out;
        for (auto g : required_tools(req)) out.emplace_back(g.begin(), g.end());
        return out;
    };
    {
        ExtensionConnected off(false);
        auto g = names("How is my cluster network?");
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0][0], "cluster_status");
        g = names("캘린더 확인하고 크롬 열어줘");
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g[0][0], "calendar_feed");
        EXPECT_EQ(g[1].size(), 17u);
        EXPECT_EQ(g[1].back(), "screen_scroll");
        EXPECT_EQ(names("Check the disk?")[0], (std::vector<std::string_view>{"system_check", "command"}));
    }
    ExtensionConnected on(true);
    auto g = names("open youtube");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].size(), 10u);
    EXPECT_EQ(g[0].back(), "browser");
    EXPECT_TRUE(names("").empty());
}

TEST(Classifiers, FreshFactCreativeReasoning) {
    EXPECT_TRUE(needs_fresh_info("날씨 어때"));
    EXPECT_TRUE(needs_fresh_info("What's the LATEST news"));
    EXPECT_TRUE(needs_fact_check("Who said this quote?"));
    EXPECT_FALSE(creative_request("Who said that quote? Write me a poem about it"));
    EXPECT_TRUE(creative_request("Write me a poem"));
    EXPECT_TRUE(creative_request("슬로건 추천"));

    std::string forty(40, 'z');
    EXPECT_FALSE(needs_reasoning(forty));
    EXPECT_TRUE(needs_reasoning(forty + "z"));
    EXPECT_FALSE(needs_reasoning("  " + forty + "  "));
    EXPECT_TRUE(needs_reasoning("날씨 어때"));
    EXPECT_TRUE(needs_reasoning("HOW"));
    EXPECT_FALSE(needs_reasoning("안녕" + kLocation));  // the block is not counted
}

TEST(Classifiers, DeliversWriting) {
    EXPECT_TRUE(delivers_writing("Here are 3 ideas:\n1. One\n2. Two\n3. Three"));
    EXPECT_FALSE(delivers_writing("Here are 3 ideas:\n1. One\n2. Two\n3. Three\nI saved them."));
    EXPECT_FALSE(delivers_writing("I've written it:\n- " + std::string(40, 'a') + "\n- " + std::string(40, 'b')));
    EXPECT_TRUE(delivers_writing("I've written it:\n" + std::string(500, 'a')));
    EXPECT_TRUE(delivers_writing("정리했습니다\r\n• 하나\r\n* 둘\r\n12. 셋"));
    EXPECT_FALSE(delivers_writing("Here are:\n123. a\n1.b\n- c"));
    EXPECT_FALSE(delivers_writing("Just a reply\n- a\n- b\n- c"));
}

TEST(Classifiers, NamedFiles) {
    EXPECT_EQ(named_files("Fix ./src/main.rs and 'README.md', then run app.py를 and data.JSON"),
              (std::vector<std::string>{"src/main.rs", "README.md", "app.py"}));
    EXPECT_EQ(named_files("a.c .c 보고서.md foo+bar.py main.rs? main.rs"),
              (std::vector<std::string>{"a.c", "main.rs"}));
    EXPECT_TRUE(named_files("").empty());
}

TEST(DateNote, EntriesAndRanges) {
    auto note = [](std::string_view req) { return date_note(req, kToday).value_or("<none>"); };
    const std::string head = "HOST_DATES (computed from today, 2026-12-16 (수요일, Wed); use these exact dates, do not recount): ";
    EXPECT_EQ(note("내일 날씨 어때"), head + "내일 = 2026-12-17 (목요일, Thu).");
    EXPECT_EQ(note("다음주 월요일 회의"), head + "다음주 월요일 = 2026-12-21 (월요일, Mon).");
    EXPECT_EQ(note("수요일"), head + "수요일 = 2026-12-16 (수요일, Wed).");
    EXPECT_EQ(note("monday"), head + "monday = 2026-12-21 (월요일, Mon).");
    EXPECT_EQ(note("Last Friday"), head + "last friday = 2026-12-11 (금요일, Fri).");
    EXPECT_EQ(note("this sunday"), head + "this sunday = 2026-12-20 (일요일, Sun).");
    EXPECT_EQ(note("다음 주말 계획"), head + "다음 주말 = 2026-12-26 (토요일, Sat) ~ 2026-12-27 (일요일, Sun).");
    EXPECT_EQ(note("이번 주말"), head + "이번 주말 = 2026-12-19 (토요일, Sat) ~ 2026-12-20 (일요일, Sun).");
    EXPECT_EQ(note("어제랑 내일"),
              head + "어제 = 2026-12-15 (화요일, Tue); 내일 = 2026-12-17 (목요일, Thu).");
    EXPECT_EQ(note("월요일 그리고 월요일"), head + "월요일 = 2026-12-21 (월요일, Mon).");
    EXPECT_EQ(note("월요일 다음주 월요일"),
              head + "월요일 = 2026-12-21 (월요일, Mon); 다음주 월요일 = 2026-12-21 (월요일, Mon).");
    EXPECT_EQ(note("다음주 날씨"),
              head + "다음주 = 2026-12-21 (월요일, Mon) ~ 2026-12-27 (일요일, Sun) (each day: 12-21 월, 12-22 화, "
                     "12-23 수, 12-24 목, 12-25 금, 12-26 토, 12-27 일). Weather forecasts reach only to 2026-12-24 "
                     "(목요일, Thu): for a later day say there is no forecast for it yet and give no numbers.");
    EXPECT_EQ(note("hello"), "<none>");
    EXPECT_EQ(note("hi" + kLocation + " tomorrow"), "<none>");
}

TEST(DateNote, WeatherNarrowingAndGap) {
    json w = {{"current", {{"t", 3}}}, {"forecast", json::array()}};
    for (int d = 16; d <= 24; ++d) w["forecast"].push_back({{"dateLocal", "2026-12-" + std::to_string(d)}});
    w["forecast"].push_back({{"noDate", true}});

    auto n = weather_for_question("내일 날씨", w, kToday);
    ASSERT_EQ(n["forecast"].size(), 1u);
    EXPECT_EQ(n["forecast"][0]["dateLocal"], "2026-12-17");
    EXPECT_FALSE(n.contains("current"));
    EXPECT_TRUE(weather_for_question("지금 날씨랑 내일 날씨", w, kToday).contains("current"));
    EXPECT_TRUE(weather_for_question("오늘 날씨", w, kToday).contains("current"));
    EXPECT_EQ(weather_for_question("다음주 날씨", w, kToday), w);  // the tail's "):" hides every date
    EXPECT_EQ(weather_for_question("날씨", w, kToday), w);
    EXPECT_EQ(weather_for_question("내일", json("x"), kToday), json("x"));

    EXPECT_EQ(forecast_gap("다음주 날씨", w, kToday).value_or(""),
              "HOST_NOTE: This forecast covers only 2026-12-16 to 2026-12-24. 2026-12-27 is not in it: say the "
              "forecast does not reach that day yet, and do not give any other day's numbers for it.");
    EXPECT_FALSE(forecast_gap("내일 날씨", w, kToday));
    EXPECT_FALSE(forecast_gap("다음주 날씨", json{{"forecast", "no"}}, kToday));
}

TEST(HostNotes, NotesInOrder) {
    ExtensionConnected off(false);
    EXPECT_EQ(with_host_notes("hello there", kToday), "hello there");
    EXPECT_EQ(with_host_notes("Who said this quote?", kToday),
              std::string("Who said this quote?\n\n") + std::string("HOST_NOTE: This asks for a quote, an author, a source or a disputed fact. Before answering, call web_search, exactly as {\"type\":\"tool\",\"tool\":\"web_search\",\"args\":{\"query\":\"...\"}}, in the user's language; when the user refers to something said earlier (this, that, 이건, 그 말), put that earlier quote or statement in the query together with the person or fact the user names. Then answer exactly what was asked and nothing else: for a quote, give the quote, its author as the results show it, and one or two sentences on its meaning; for a dispute, say whether the user is right and what the origin is. Never mention other candidate authors, corrections, the results or how you checked."));
    EXPECT_EQ(with_host_notes("내일 날씨 어때", kToday),
              "내일 날씨 어때\n\n" + *date_note("내일", kToday) +
                  "\n\nHOST_PLAN: Before answering, call weather (the device coordinates when given; add "
                  "\"date\":\"YYYY-MM-DD\" for a day other than today). Then answer only what was asked, from those "
                  "results.");
    auto plan = [](std::string_view req) {
        auto s = with_host_notes(req, kToday);
        auto at = s.find("HOST_PLAN: ");
        return at == std::string::npos ? std::string() : s.substr(at);
    };
    EXPECT_NE(plan("내일 회의 일정 추가해줘").find("calendar_add {\"title\",\"date\":\"YYYY-MM-DD\",\"start\":\"HH:MM\"} with the event the user described"), std::string::npos);
    EXPECT_NE(plan("내일 회의 일정 취소하고 다시 추가해줘").find("calendar_feed {\"date\":\"YYYY-MM-DD\"} for the day asked"), std::string::npos);
    EXPECT_EQ(plan("weather and my calendar"),
              "HOST_PLAN: Before answering, call " + std::string("weather (the device coordinates when given; add \"date\":\"YYYY-MM-DD\" for a day other than today)") + ", then " +
                  std::string("calendar_feed {\"date\":\"YYYY-MM-DD\"} for the day asked") + ". Then answer only what was asked, from those results.");
    auto cluster = plan("How is my cluster network?");
    EXPECT_NE(cluster.find("cluster_status exactly as {\"type\":\"tool\",\"tool\":\"cluster_status\",\"args\":{}} and report what it shows (which helper Macs answer right now), nothing it does not show"), std::string::npos);
    EXPECT_EQ(cluster.find("system_check with the target matching the question, then read its output"), std::string::npos);
    EXPECT_EQ(plan("open naver"), "HOST_PLAN: Before answering, call " + std::string("the screen tools, because the Tavlinor browser extension is not connected (tab tools cannot run): screen_read exactly as {\"type\":\"tool\",\"tool\":\"screen_read\",\"args\":{}} reads the page open in the user's browser window (add \"browser\":\"Chrome\" etc. when they named one); for another site, screen_open {\"url\":\"https://...\"} first, then screen_read. If the page does not show the answer yet, screen_scroll or screen_click the relevant link (the user approves each click and typing), then screen_read again, up to five times. If the screen tools fail (no browser open, no Accessibility permission), get public information with web_search or web_fetch instead and say in one short line where it came from; for the user's own signed-in pages never guess, say what failed and that the Tavlinor extension (Plugins \u203a Browser) makes this work. Lists on a page run newest/top first; give exactly as many items as asked") +
                                      ". Then answer only what was asked, from those results; never show tab ids.");
    {
        ExtensionConnected on(true);
        EXPECT_NE(plan("열린 탭 보여줘").find("tab_list exactly as {\"type\":\"tool\",\"tool\":\"tab_list\",\"args\":{}}"), std::string::npos);
        EXPECT_NE(plan("summarize this tab").find("tab_list exactly as {\"type\":\"tool\",\"tool\":\"tab_list\",\"args\":{}} to find the tab the user means (the active one when they say \"this tab\"), then work in that tab by passing its tabId to tab_read, tab_click, tab_type, tab_scroll and tab_open; do not open a new tab for it"), std::string::npos);
        EXPECT_NE(plan("open naver").find("tab_open exactly as {\"type\":\"tool\",\"tool\":\"tab_open\",\"args\":{\"url\":\"https://...\"}} once for the site (when the request needs several sites or pages side by side, one tab_open with \"newTab\":true for each), then tab_read {\"tabId\"} on that tab. If its text does not show the answer yet, work toward it like a person would: tab_click the most relevant link or button from its targets (a menu, a ranking, a mail item) or tab_scroll, then tab_read again, up to five times; move within the site by clicking, not by opening new addresses. Lists on a page run newest/top first: the first matching item is the latest. Give exactly as many items as asked: one when the user asks for \"the latest\" (가장 최신) item. If a browser tool fails, tell the user what failed instead of answering from web_search"), std::string::npos);
    }
    TeamBackground team;
    EXPECT_EQ(plan("open naver"), "");
    EXPECT_EQ(plan("weather in chrome"),
              "HOST_PLAN: Before answering, call " + std::string("weather (the device coordinates when given; add \"date\":\"YYYY-MM-DD\" for a day other than today)") +
                  ". Then answer only what was asked, from those results.");
}

}  // namespace

namespace {
TEST(DateNote, UnbudgetedWeatherMessageNarrowsAndNotesTheGap) {
    json w = {{"current", {{"t", 3}}}, {"forecast", json::array({json{{"dateLocal", "2026-12-16"}},
                                                                 json{{"dateLocal", "2026-12-17"}}})}};
    auto msg = unbudgeted_tool_message("weather", w, std::nullopt, WeatherContext{"다음주 날씨", kToday});
    EXPECT_NE(msg.find("\nHOST_NOTE: This forecast covers only 2026-12-16 to 2026-12-17. 2026-12-21, 2026-12-27, "
                       "2026-12-24 is not in it"),
              std::string::npos)
        << msg;
    auto narrowed = unbudgeted_tool_message("weather", w, std::nullopt, WeatherContext{"내일 날씨", kToday});
    EXPECT_NE(narrowed.find("\n{\"forecast\":[{\"dateLocal\":\"2026-12-17\"}]}"), std::string::npos) << narrowed;
    auto other = unbudgeted_tool_message("web_fetch", w, std::nullopt, WeatherContext{"내일 날씨", kToday});
    EXPECT_NE(other.find("\"current\""), std::string::npos);
}
}  // namespace
