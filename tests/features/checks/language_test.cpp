// Language checks, Korean spacing and weekday repair.

#include <gtest/gtest.h>

#include "features/checks/language.hpp"

using namespace native_agent_core;
using namespace std::chrono;

namespace {

std::string lang(std::string_view t) { return std::string(language(t).value_or("<none>")); }

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Language, ScriptCounts) {
    struct Case { std::string text; std::string want; };
    for (auto& [t, want] : std::vector<Case>{
             {"ok!", "<none>"},
             {"ok thanks", "Latin"},
             {"1234567890 !!! ???", "<none>"},
             {"파이썬에서 리스트를 정렬하는 방법은?\n```\nfor item in sorted(values): print(item) # english code here\n```",
              "Korean"},
             {"파이썬에서 리스트를 정렬하는 방법은? `for item in sorted(values): print(item)`", "Korean"},
             {"https://example.com/abcdefghijklmnop www.abcdefgh.com 한", "<none>"},
             {repeat("ア", 4) + repeat("漢", 16), "Japanese"},
             {repeat("가", 10) + repeat("漢", 10), "Chinese"},
             {repeat("가", 10) + " " + repeat("Ж", 10) + " " + repeat("z", 10), "the user's Cyrillic-script language"},
             {repeat("z", 10) + " " + repeat("Ж", 10), "the user's Cyrillic-script language"},
             {"What is this", "English"},
             {"Hello world", "Latin"},
             {"Hello the world", "Latin"},
             {"que es esto", "Spanish"},
             {"Wie geht es dir? Das ist gut", "German"},
             {"Dziękuję bardzo, to jest dobre", "Polish"}})
        EXPECT_EQ(lang(t), want) << t;
    EXPECT_TRUE(latin_language_name("English"));
    EXPECT_FALSE(latin_language_name("Latin"));
    EXPECT_FALSE(latin_language_name("english"));
}

TEST(Language, AnswerMismatch) {
    const std::string ko_request = "오늘 서울 날씨가 어떤지 알려주세요";
    const std::string en_answer = "The weather in Seoul is sunny and the temperature is mild today.";
    auto mismatch = [](std::string_view q, std::string_view a) {
        return std::string(answer_language_mismatch(q, a).value_or("<none>"));
    };
    EXPECT_EQ(mismatch(ko_request, en_answer), "Korean");
    EXPECT_EQ(mismatch(ko_request, en_answer + " " + repeat("가", 15)), "<none>");
    EXPECT_EQ(mismatch(ko_request, en_answer + " " + repeat("가", 14)), "Korean");
    EXPECT_EQ(mismatch("영어로 " + ko_request, en_answer), "<none>");
    EXPECT_EQ(mismatch("Tell me this IN ENGLISH please", "오늘 서울은 맑고 기온은 영상 오도입니다"), "<none>");
    EXPECT_EQ(mismatch("What is the weather like today?", "El clima es soleado y muy agradable para la tarde"),
              "English");
    EXPECT_EQ(mismatch("Hello world again", "Das Wetter ist gut und die Sonne scheint"), "<none>");
    EXPECT_EQ(mismatch("Hello world again", "오늘 서울은 맑고 기온은 영상 오도입니다"), "the user's language");
    EXPECT_EQ(mismatch("ok", en_answer), "<none>");
    EXPECT_EQ(mismatch(ko_request + "\n[Current device location: translate]", en_answer), "Korean");
}

TEST(Language, StrayScript) {
    const std::string ko = "도쿄 여행 일정을 짜 주세요 부탁합니다";
    auto stray = [&](std::string_view a, std::string_view q = {}) {
        return stray_script(q.empty() ? std::string_view(ko) : q, a).value_or("<none>");
    };
    EXPECT_EQ(stray("첫날은 東京 타워에 갑니다"), "東京");
    EXPECT_EQ(stray("첫날은 (東京), 타워에 갑니다"), "東京");
    EXPECT_EQ(stray("첫날은 `東京` 타워에 갑니다"), "<none>");
    EXPECT_EQ(stray("첫날은 `a 東京 b` 타워"), "<none>");
    EXPECT_EQ(stray("첫날은\n```\n東京\n```\n타워"), "<none>");
    EXPECT_EQ(stray("see https://ru.example/Москва here"), "<none>");
    EXPECT_EQ(stray("첫날은 東京", "도쿄 トウキョウ 여행 일정을 짜 주세요"), "<none>");
    EXPECT_EQ(stray("첫날은 東京", "Plan a trip to Tokyo for me please"), "<none>");
}

TEST(KoreanSpacing, Table) {
    struct Case { std::string in, out; };
    for (auto& [in, out] : std::vector<Case>{
             {"macOS 는 좋다", "macOS는 좋다"},
             {"3 개", "3개"},
             {"3 을 더하면", "3을 더하면"},
             {"사과 를", "사과 를"},
             {"Mac 에서도", "Mac 에서도"},
             {"3\u3000개", "3\u3000개"},
             {"3 시작", "3시작"},
             {"(앱) 으로, 끝", "(앱)으로, 끝"},
             {" 개", " 개"}})
        EXPECT_EQ(fix_korean_spacing(in), out) << in;

    EXPECT_EQ(polish_korean("`npm` 를 설치하세요"), "`npm`를 설치하세요");
    EXPECT_EQ(polish_korean("코드:\n```\nx 는 3 개\n```\n그리고 `a 는` 3 개"), "코드:\n```\nx 는 3 개\n```\n그리고 `a 는` 3개");
    EXPECT_EQ(polish_korean("plain  text ) 3 ; "), "plain  text ) 3 ; ");
}

TEST(Weekdays, KoreanAndEnglish) {
    constexpr year_month_day may2024{year{2024}, month{5}, day{20}};
    struct Case { std::string in, out; year_month_day today; };
    for (auto& [in, out, today] : std::vector<Case>{
             {"2024-05-01(화)", "2024-05-01(수)", may2024},
             {"2024년 5월 1일 화요일", "2024년 5월 1일 수요일", may2024},
             {"2024-05-01 (수)", "2024-05-01 (수)", may2024},
             {"2024-05-01 화 ", "2024-05-01 화 ", may2024},
             {"12345-05-01(화)", "12345-05-01(화)", may2024},
             {"5월 1일(화)", "5월 1일(수)", may2024},
             {"1-2(목)", "1-2(금)", year_month_day{year{2025}, month{12}, day{30}}},
             {"2-29(월)", "2-29(목)", year_month_day{year{2025}, month{3}, day{1}}},
             {"2024-02-30(화)", "2024-02-30(화)", may2024},
             {"Tuesday, May 1", "Wednesday, May 1", may2024},
             {"TUESDAY, May 1", "Wednesday, May 1", may2024},
             {"tuesday may 1st", "wednesday may 1st", may2024},
             {"Tuesday, 1 May", "Tuesday, 1 May", may2024},
             {"Monday, May 1 and Monday, May 2", "Wednesday, May 1 and Thursday, May 2", may2024},
             {"Friday, February 30", "Friday, February 30", may2024}})
        EXPECT_EQ(fix_weekdays(in, today), out) << in;
}

}  // namespace
