#include "features/checks/request_classifiers.hpp"

#include <array>
#include <algorithm>
#include <cctype>

#include "features/browser_bridge/api/browser_extension.hpp"
#include "features/checks/text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace native_agent_core {


namespace {

using text::contains_any;

bool is_date_word(std::string_view w) {
    std::size_t b = 0, e = w.size();
    while (b < e && !(w[b] >= '0' && w[b] <= '9')) ++b;
    while (e > b && !(w[e - 1] >= '0' && w[e - 1] <= '9')) --e;
    std::string_view core = w.substr(b, e - b);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= core.size(); ++i) {
        if (i == core.size() || core[i] == '-' || core[i] == '/' || core[i] == '.') {
            parts.push_back(core.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 3) return false;
    auto digits = [](std::string_view p, std::size_t lo, std::size_t hi) {
        if (p.size() < lo || p.size() > hi) return false;
        return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(parts[0], 4, 4) && digits(parts[1], 1, 4) && digits(parts[2], 1, 4);
}

bool has_alpha(std::string_view w) {
    for (const auto& c : text::chars(w))
        if (text::is_ascii_alpha(c.cp) || text::is_alphabetic(c.cp)) return true;
    return false;
}

constexpr std::array<std::string_view, 28> kMathWords = {
    "곱하기", "나누기", "더하기", "빼기", "곱한", "나눈", "더한", "뺀", "제곱", "루트",
    "평균", "퍼센트", "%", "×", "÷", "*", "/", "+", "^", "계산",
    "times", "divided", "plus", "minus", "average", "percent", "calculate", "sqrt"};

constexpr std::array<std::string_view, 39> kFreshInfo = {
    "날씨", "기온", "미세먼지", "일기예보", "주가", "주식", "시세", "환율", "코인", "비트코인",
    "뉴스", "속보", "최신", "실시간", "현재 가격", "일정", "스케줄", "캘린더", "얼마야", "얼마예요",
    "얼마에요", "얼마인가", "경기 결과", "스코어",
    "weather", "forecast", "temperature", "stock", "share price", "price of", "exchange rate", "bitcoin",
    "news", "latest", "breaking", "score", "how much is", "my schedule", "my calendar"};

constexpr std::array<std::string_view, 27> kFactCheck = {
    "명언", "격언", "속담", "누가 한 말", "누구 말", "누가 말", "누구의 말", "말이잖아", "말 아니야", "말 아냐",
    "출처", "인용", "틀렸", "틀린 거", "잘못 알", "사실이야", "사실인가", "사실이에요", "진짜야",
    "quote", "who said", "source of", "citation", "is it true", "fact check", "that's wrong", "that is wrong"};

constexpr std::array<std::string_view, 30> kCreative = {
    "아이디어", "기획해", "브레인스토밍", "써줘", "써 줘", "써주", "작성해", "초안", "문구", "카피",
    "슬로건", "제목 지어", "제목 추천", "이름 지어", "이름 추천", "시 써", "캡션", "콘셉트", "컨셉",
    "idea", "brainstorm", "write a", "write me", "draft", "slogan", "tagline", "caption", "come up with",
    "name ideas", "copy for"};

constexpr std::array<std::string_view, 39> kReasoningKo = {
    "설명", "정리", "요약", "비교", "분석", "작성", "써줘", "써 줘", "만들", "계획", "추천", "번역", "코드",
    "고쳐", "수정", "찾아", "검색", "알려", "예약", "일정", "알림", "계산", "왜", "어떻게", "방법", "차이",
    "장단점", "검토", "리뷰", "파일", "폴더", "열어", "보내", "저장", "실행", "확인해", "조사", "목록", "단계"};

constexpr std::array<std::string_view, 24> kReasoningEn = {
    "explain", "summar", "compare", "analy", "write", "create", "make", "plan", "recommend", "translate",
    "code", "fix", "search", "find", "schedule", "remind", "calculat", "why", "how", "difference",
    "review", "file", "open", "send"};

constexpr std::array<std::string_view, 22> kUserTab = {
    "이 탭", "현재 탭", "지금 탭", "열어둔 탭", "열어놓은 탭", "열어 둔 탭", "열어 놓은 탭", "켜둔 탭",
    "켜놓은 탭", "보고 있는 탭", "보고 있는 페이지", "보고 있는 사이트", "지금 보는 페이지", "지금 보는 탭",
    "내 탭", "this tab", "current tab", "my tab", "tab i have open", "page i have open", "page i'm on",
    "page i am on"};

constexpr std::array<std::string_view, 5> kScheduleGroup = {"calendar_feed", "calendar_events", "calendar_add",
                                                            "calendar_edit", "calendar_remove"};
constexpr std::array<std::string_view, 1> kWeatherGroup = {"weather"};
constexpr std::array<std::string_view, 17> kBrowserGroup = {
    "tab_list", "tab_open", "tab_read", "tab_click", "tab_type", "tab_scroll", "tab_back", "tab_show", "tab_close",
    "browser", "web_search", "web_fetch", "screen_read", "screen_open", "screen_click", "screen_type",
    "screen_scroll"};
constexpr std::array<std::string_view, 1> kClusterGroup = {"cluster_status"};
constexpr std::array<std::string_view, 2> kSystemGroup = {"system_check", "command"};

std::string lower_free(std::string_view request) { return text::lower(text::location_free(request)); }

}  // namespace

bool needs_math(std::string_view request) {
    std::string joined;
    for (std::string_view w : text::split_white(request)) {
        if (w.find("://") != std::string_view::npos || w.starts_with("www.")) continue;
        if (w.find('/') != std::string_view::npos && has_alpha(w)) continue;
        if (is_date_word(w)) continue;
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    int numbers = 0;
    bool in_piece = false, piece_has_digit = false;
    for (std::size_t i = 0; i <= joined.size(); ++i) {
        char c = i < joined.size() ? joined[i] : ' ';
        bool keep = (c >= '0' && c <= '9') || c == ',' || c == '.';
        if (keep) {
            in_piece = true;
            if (c >= '0' && c <= '9') piece_has_digit = true;
        } else {
            if (in_piece && piece_has_digit) ++numbers;
            in_piece = piece_has_digit = false;
        }
    }
    if (numbers < 2) return false;
    return text::contains_any_of(text::lower(joined), kMathWords);
}

bool needs_weather(std::string_view request) {
    return contains_any(lower_free(request),
                        {"날씨", "기온", "비 와", "비와", "비 오", "우산", "weather", "forecast", "temperature"});
}

bool needs_cluster(std::string_view request) {
    return contains_any(lower_free(request), {"mlx", "클러스터", "cluster", "도우미 맥", "도우미 mac", "helper mac",
                                              "연결된 맥", "연결된 mac", "맥북 연결", "맥 연결"});
}

bool needs_schedule(std::string_view request) {
    return contains_any(text::lower(request),
                        {"일정", "스케줄", "캘린더", "약속 있", "회의 있", "schedule", "calendar", "agenda"});
}

bool wants_user_tab(std::string_view request) { return text::contains_any_of(lower_free(request), kUserTab); }

bool needs_browser(std::string_view request) {
    if (TEAM_BACKGROUND) return false;
    std::string t = lower_free(request);
    if (contains_any(t, {"크롬", "브라우저", "열린 탭", "탭 목록", "엣지", "웨일", "브레이브", "chrome", "browser",
                         "open tabs", "my tabs"}))
        return true;
    if (wants_user_tab(request)) return true;
    if (contains_any(t, {"네이버", "유튜브", "쿠팡", "인스타그램", "페이스북", "카카오", "naver", "youtube", "coupang",
                         "instagram", "facebook"}))
        return true;
    return contains_any(t, {"열어", "들어가", "접속", "open "}) &&
           contains_any(t, {"네이버", "유튜브", "구글", "다음", "쿠팡", "naver", "youtube", "google", "http", ".com",
                            ".kr", ".net", ".org"});
}

bool needs_system_check(std::string_view request) {
    std::string t = lower_free(request);
    bool asks = contains_any(t, {"?", "？", "확인", "상태", "어때", "됐어", "되어", "돼?", "있어", "check", "status",
                                 "is my", "are my", "how much", "얼마"});
    if (!asks) return false;
    return contains_any(t, {"와이파이", "wifi", "wi-fi", "인터넷 연결", "네트워크", "network", "배터리", "battery",
                            "디스크", "저장 공간", "용량", "disk", "storage", "메모리", "램 ", "memory usage",
                            "썬더볼트", "thunderbolt", "usb", "케이블", "cable", "블루투스", "bluetooth", "ip 주소",
                            "ip address", "cpu", "프로세스", "process", "macos 버전", "os 버전"});
}

bool needs_fresh_info(std::string_view request) { return text::contains_any_of(text::lower(request), kFreshInfo); }

bool needs_fact_check(std::string_view request) { return text::contains_any_of(text::lower(request), kFactCheck); }

bool creative_request(std::string_view request) {
    if (needs_fact_check(request)) return false;
    return text::contains_any_of(text::lower(request), kCreative);
}

bool needs_reasoning(std::string_view request) {
    std::string_view t = base::text::trim(text::location_free(request));
    if (needs_fresh_info(t)) return true;
    if (text::contains_any_of(t, kReasoningKo)) return true;
    if (text::contains_any_of(text::lower(t), kReasoningEn)) return true;
    return text::char_count(t) > 40;
}

bool delivers_writing(std::string_view answer) {
    int items = 0;
    std::size_t start = 0;
    while (start <= answer.size()) {
        std::size_t nl = answer.find('\n', start);
        std::string_view line = answer.substr(start, nl == std::string_view::npos ? answer.npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::text::trim(line);
        if (line.starts_with("- ") || line.starts_with("\u2022 ") || line.starts_with("* ")) {
            ++items;
        } else {
            auto dot = line.find(". ");
            if ((dot == 1 || dot == 2) &&
                std::all_of(line.begin(), line.begin() + dot, [](char c) { return c >= '0' && c <= '9'; }))
                ++items;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string t = text::lower(answer);
    bool claims = contains_any(t, {"작성했", "만들었", "정리했", "써 드렸", "써드렸", "i've written", "i have written",
                                   "i've drafted"}) ||
                  t.find("here are") != std::string::npos;
    if (!claims) return false;
    if (contains_any(t, {"추가했", "추가되었", "예약", "등록", "보냈", "전송", "저장", "삭제", "설정했", "설정되었",
                         "실행했", "열었습니다", "sent", "saved", "scheduled", "deleted"}))
        return false;
    return items > 2 || text::char_count(answer) >= 500;
}

std::vector<ToolGroup> required_tools(std::string_view request) {
    std::vector<ToolGroup> out;
    if (needs_schedule(request)) out.emplace_back(kScheduleGroup);
    if (needs_weather(request)) out.emplace_back(kWeatherGroup);
    if (needs_browser(request)) {
        ToolGroup all(kBrowserGroup);
        out.push_back(native_browser_extension::connected() ? all.first(10) : all);
    }
    if (needs_cluster(request))
        out.emplace_back(kClusterGroup);
    else if (needs_system_check(request))
        out.emplace_back(kSystemGroup);
    return out;
}

std::vector<std::string> named_files(std::string_view request) {
    static constexpr std::array<std::string_view, 30> kExt = {
        "py", "rs", "ts", "tsx", "js", "jsx", "mjs", "go", "java", "kt", "swift", "c", "h", "cpp", "hpp",
        "cs", "rb", "php", "vue", "svelte", "css", "scss", "html", "json", "toml", "yaml", "yml", "md", "sql", "sh"};
    static constexpr std::string_view kSeparators = "\"'`(),:;<>[]{}";
    std::vector<std::string_view> tokens;
    std::size_t start = std::string_view::npos;
    for (const auto& c : text::chars(request)) {
        bool sep = base::text::is_white_space(c.cp) || (c.cp < 0x80 && kSeparators.find(static_cast<char>(c.cp)) != kSeparators.npos);
        if (sep) {
            if (start != std::string_view::npos) tokens.push_back(request.substr(start, c.pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = c.pos;
        }
    }
    if (start != std::string_view::npos) tokens.push_back(request.substr(start));

    std::vector<std::string> out;
    for (std::string_view tok : tokens) {
        while (!tok.empty()) {
            unsigned char b = static_cast<unsigned char>(tok.back());
            if (b < 0x80 && (std::isalnum(b))) break;
            // Drop one whole character from the end.
            tok = tok.substr(0, base::utf8::floor_boundary(tok, tok.size() - 1));
        }
        while (tok.starts_with("./")) tok.remove_prefix(2);
        auto dot = tok.rfind('.');
        if (dot == std::string_view::npos) continue;
        std::string_view ext = tok.substr(dot + 1);
        if (std::find(kExt.begin(), kExt.end(), ext) == kExt.end()) continue;
        std::size_t n = 0;
        while (n < tok.size() && static_cast<unsigned char>(tok[n]) < 0x80 &&
               !base::text::is_white_space(static_cast<unsigned char>(tok[n])))
            ++n;
        std::string_view name = tok.substr(0, n);
        if (name.size() < 3) continue;
        bool good = std::all_of(name.begin(), name.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '/' || ch == '_';
        });
        if (!good) continue;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    return out;
}

}  // namespace native_agent_core
