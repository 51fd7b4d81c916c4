#include "features/checks/language.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <functional>
#include <vector>

#include "features/checks/text.hpp"
#include "base/text.hpp"

namespace native_agent_core {

using namespace std::chrono;

namespace {

enum Script { kNone, kHangul, kKana, kHan, kCyrillic, kLatin };

Script script_of(char32_t c) {
    if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F)) return kHangul;
    if (c >= 0x3040 && c <= 0x30FF) return kKana;
    if (c >= 0x4E00 && c <= 0x9FFF) return kHan;
    if (c >= 0x0400 && c <= 0x04FF) return kCyrillic;
    if (text::is_ascii_alpha(c) || (c >= 0xC0 && c <= 0x24F)) return kLatin;
    return kNone;
}

bool url_word(std::string_view w) {
    return w.find("://") != std::string_view::npos || (w.size() >= 4 && w.starts_with("www."));
}

// Calls fn(word) for every word outside fenced blocks that is not a web
// address, line by line.
void for_each_prose_word(std::string_view s, const std::function<void(std::string_view)>& fn) {
    bool fenced = false;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (base::text::trim_start(line).starts_with("```")) {
            fenced = !fenced;
        } else if (!fenced) {
            for (auto w : text::split_white(line))
                if (!url_word(w)) fn(w);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

struct FunctionWords {
    std::string_view name;
    std::vector<std::string_view> words;
    std::vector<std::string_view> letters;
};

const std::array<FunctionWords, 11>& latin_languages() {
    static const std::array<FunctionWords, 11> kLangs = {{
        {"English",
         {"the", "and", "is", "are", "of", "to", "what", "how", "with", "this", "that", "you", "it", "for", "was", "be",
          "have", "will", "can", "please", "does", "i", "in", "on"},
         {}},
        {"French",
         {"le", "les", "des", "est", "et", "une", "du", "que", "qui", "pour", "dans", "pas", "vous", "je", "avec",
          "sur", "ce", "quelle", "quel", "comment", "sont", "au", "aux", "mais", "merci", "la", "un", "il", "elle"},
         {"œ", "ê", "è", "à"}},
        {"Spanish",
         {"el", "los", "las", "es", "y", "una", "del", "que", "por", "para", "con", "qué", "cómo", "cuál", "está",
          "son", "pero", "gracias", "muy", "también", "lo", "se", "al", "la", "un"},
         {"ñ", "¿", "¡"}},
        {"German",
         {"der", "die", "das", "und", "ist", "nicht", "ein", "eine", "ich", "sie", "mit", "für", "auf", "wie", "was",
          "bitte", "danke", "sind", "den", "dem", "zu", "auch", "es"},
         {"ß"}},
        {"Portuguese",
         {"o", "os", "as", "é", "e", "um", "uma", "do", "da", "dos", "das", "não", "que", "para", "com", "como",
          "você", "por", "está", "são", "obrigado", "isso", "em"},
         {"ã", "õ"}},
        {"Italian",
         {"il", "gli", "è", "e", "un", "una", "della", "del", "che", "per", "con", "non", "sono", "come", "cosa",
          "grazie", "anche", "questo", "nel", "di", "lo", "la"},
         {}},
        {"Dutch",
         {"de", "het", "een", "en", "is", "niet", "van", "ik", "je", "wat", "hoe", "met", "voor", "zijn", "op", "dat",
          "dank", "ook", "maar"},
         {}},
        {"Polish",
         {"i", "w", "nie", "jest", "się", "na", "że", "to", "z", "co", "jak", "do", "czy", "dziękuję", "proszę"},
         {"ł", "ą", "ę", "ś", "ź", "ż", "ć", "ń"}},
        {"Turkish",
         {"ve", "bir", "bu", "için", "ne", "nasıl", "mi", "mı", "değil", "ile", "çok", "teşekkürler", "lütfen"},
         {"ı", "ğ", "ş"}},
        {"Indonesian",
         {"dan", "yang", "di", "ini", "itu", "apa", "bagaimana", "dengan", "untuk", "tidak", "adalah", "saya", "anda",
          "terima", "kasih"},
         {}},
        {"Vietnamese",
         {"của", "và", "là", "không", "có", "được", "những", "cho", "với", "này", "gì", "như", "thế", "nào", "bạn",
          "tôi"},
         {"ơ", "ư", "đ", "ạ", "ả", "ố", "ộ"}},
    }};
    return kLangs;
}

std::string_view latin_stage_two(std::string_view input) {
    const std::string t = text::lower(input);
    const auto& langs = latin_languages();
    std::array<int, 11> score{};
    auto cs = text::chars(t);
    auto word_char = [](char32_t c) { return text::is_ascii_alpha(c) || (c > 0xA9 && text::is_alphabetic(c)); };
    std::size_t i = 0;
    while (i < cs.size()) {
        if (!word_char(cs[i].cp)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < cs.size() && word_char(cs[j].cp)) ++j;
        std::string_view w = std::string_view(t).substr(cs[i].pos, cs[j - 1].pos + cs[j - 1].len - cs[i].pos);
        for (std::size_t l = 0; l < langs.size(); ++l)
            if (std::find(langs[l].words.begin(), langs[l].words.end(), w) != langs[l].words.end()) ++score[l];
        i = j;
    }
    for (const auto& c : cs) {
        std::string_view ch = std::string_view(t).substr(c.pos, c.len);
        for (std::size_t l = 0; l < langs.size(); ++l)
            if (std::find(langs[l].letters.begin(), langs[l].letters.end(), ch) != langs[l].letters.end()) ++score[l];
    }
    std::array<std::size_t, 11> order;
    for (std::size_t l = 0; l < order.size(); ++l) order[l] = l;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    if (score[order[0]] >= 2 && score[order[0]] > score[order[1]]) return langs[order[0]].name;
    return "Latin";
}

bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_stray(char32_t c) {
    return (c >= 0x0400 && c <= 0x04FF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x3040 && c <= 0x30FF);
}

}  // namespace

std::optional<std::string_view> language(std::string_view s) {
    std::array<std::size_t, 6> n{};
    bool code = false;
    for_each_prose_word(s, [&](std::string_view w) {
        for (const auto& c : text::chars(w)) {
            if (c.cp == '`') {
                code = !code;
                continue;
            }
            if (!code) ++n[script_of(c.cp)];
        }
    });
    std::size_t K = n[kHangul], J = n[kKana], H = n[kHan], C = n[kCyrillic], L = n[kLatin];
    std::size_t T = K + J + H + C + L;
    if (T < 8) return std::nullopt;
    if (5 * J >= T) return "Japanese";
    std::string_view result = K > H ? "Korean" : "Chinese";
    std::size_t m = std::max(K, H);
    if (L >= m) {
        result = "Latin";
        m = L;
    }
    if (C >= m) return kCyrillicLanguage;
    if (result != "Latin") return result;
    return latin_stage_two(s);
}

bool latin_language_name(std::string_view name) {
    for (const auto& l : latin_languages())
        if (l.name == name) return true;
    return false;
}

std::optional<std::string_view> answer_language_mismatch(std::string_view request, std::string_view answer) {
    std::string_view R = text::location_free(request);
    if (text::contains_any(text::lower(R),
                           {"번역", "영어로", "영문으로", "일본어로", "중국어로", "한국어로", "프랑스어로", "스페인어로",
                            "독일어로", "translate", "traduire", "traduis", "traducir", "traduce", "übersetze",
                            "traduza", "traduci", "in english", "in korean", "in japanese", "in chinese", "in french",
                            "in spanish", "in german", "en anglais", "en français", "en espagnol", "en inglés",
                            "en español", "auf englisch", "auf deutsch"}))
        return std::nullopt;
    auto Q = language(R);
    auto A = language(answer);
    if (!Q || !A) return std::nullopt;
    std::function<bool(char32_t)> own;
    if (*Q == "Korean") own = is_hangul_syllable;
    else if (*Q == "Chinese") own = [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; };
    else if (*Q == "Japanese") own = [](char32_t c) { return c >= 0x3040 && c <= 0x30FF; };
    else if (*Q == kCyrillicLanguage) own = [](char32_t c) { return c >= 0x0400 && c <= 0x04FF; };
    if (own) {
        std::size_t count = 0;
        for (const auto& c : text::chars(answer))
            if (own(c.cp)) ++count;
        if (count > 14) return std::nullopt;
    }
    if (*Q == *A) return std::nullopt;
    auto latin_family = [](std::string_view x) { return x == "Latin" || latin_language_name(x); };
    if (latin_family(*Q) && latin_family(*A)) {
        if (*Q == "Latin" || *A == "Latin") return std::nullopt;
        return Q;
    }
    if (*Q == "Latin") return kUsersLanguage;
    return Q;
}

std::optional<std::string> stray_script(std::string_view request, std::string_view answer) {
    std::string_view R = text::location_free(request);
    if (language(R) != std::optional<std::string_view>("Korean")) return std::nullopt;
    for (const auto& c : text::chars(R))
        if (is_stray(c.cp)) return std::nullopt;
    std::optional<std::string> found;
    bool code = false;
    for_each_prose_word(answer, [&](std::string_view w) {
        if (found) return;
        auto ticks = std::count(w.begin(), w.end(), '`');
        if (code) {
            if (ticks % 2 == 1) code = false;
            return;
        }
        if (ticks > 0) {
            if (ticks % 2 == 1) code = true;
            return;
        }
        for (const auto& c : text::chars(w))
            if (is_stray(c.cp)) {
                auto punct = [](char ch) {
                    auto u = static_cast<unsigned char>(ch);
                    return u < 0x80 && std::ispunct(u);
                };
                std::size_t b = 0, e = w.size();
                while (b < e && punct(w[b])) ++b;
                while (e > b && punct(w[e - 1])) --e;
                found = std::string(w.substr(b, e - b));
                return;
            }
    });
    return found;
}

std::string fix_korean_spacing(std::string_view s) {
    static constexpr std::array<std::string_view, 19> kUnits = {"시간", "시", "분", "초", "개월", "개", "명",
                                                                "번째", "번", "월", "일", "년", "원", "가지",
                                                                "살", "층", "권", "회", "퍼센트"};
    static constexpr std::array<std::string_view, 19> kParticles = {"으로는", "으로", "에서", "에게", "이라는",
                                                                    "라는", "와의", "과의", "에는", "입니다",
                                                                    "와", "과", "는", "은", "을", "를", "의",
                                                                    "로", "에"};
    auto cs = text::chars(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const auto& c = cs[i];
        if (c.cp == ' ' && i > 0) {
            char32_t p = cs[i - 1].cp;
            std::string_view rest = s.substr(c.pos + 1);
            bool drop = false;
            if (text::is_ascii_digit(p))
                for (auto u : kUnits)
                    if (rest.starts_with(u)) drop = true;
            if (!drop && (text::is_ascii_digit(p) || text::is_ascii_alpha(p) || p == ')')) {
                for (auto part : kParticles) {
                    if (!rest.starts_with(part)) continue;
                    std::string_view after = rest.substr(part.size());
                    bool boundary = after.empty();
                    if (!boundary) {
                        char32_t n = text::chars(after.substr(0, std::min<std::size_t>(4, after.size())))[0].cp;
                        boundary = base::text::is_white_space(n) || (n < 0x80 && std::string_view(".,!?:;)]").find(
                                                                         static_cast<char>(n)) != std::string_view::npos);
                    }
                    if (boundary) {
                        drop = true;
                        break;
                    }
                }
            }
            if (drop) continue;
        }
        out.append(s.substr(c.pos, c.len));
    }
    return out;
}

std::string polish_korean(std::string_view s) {
    bool hangul = false;
    for (const auto& c : text::chars(s))
        if (is_hangul_syllable(c.cp)) {
            hangul = true;
            break;
        }
    if (!hangul) return std::string(s);
    auto split = [](std::string_view v, std::string_view delim) {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        for (;;) {
            auto at = v.find(delim, start);
            if (at == std::string_view::npos) {
                parts.push_back(v.substr(start));
                return parts;
            }
            parts.push_back(v.substr(start, at - start));
            start = at + delim.size();
        }
    };
    std::string out;
    auto pieces = split(s, "```");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += "```";
        if (i % 2 == 1) {
            out += pieces[i];
            continue;
        }
        auto parts = split(pieces[i], "`");
        for (std::size_t j = 0; j < parts.size(); ++j) {
            if (j) out += "`";
            if (j % 2 == 1) {
                out += parts[j];
            } else if (j == 0) {
                out += fix_korean_spacing(parts[j]);
            } else {
                // A particle right after a code span is treated like one after ")".
                std::string after_code = ")";
                after_code += parts[j];
                out += fix_korean_spacing(after_code).substr(1);
            }
        }
    }
    return out;
}

namespace {

unsigned weekday_index(year_month_day d) { return weekday(sys_days(d)).iso_encoding() - 1; }

std::optional<year_month_day> infer_year(unsigned m, unsigned d, year_month_day today) {
    int y = static_cast<int>(today.year());
    std::optional<year_month_day> best;
    for (int cand : {y, y - 1, y + 1}) {
        year_month_day ymd{year{cand}, month{m}, day{d}};
        if (!ymd.ok()) continue;
        if (!best) {
            best = ymd;
            if (cand == y + 1) return best;
            continue;
        }
        auto dist = [&](year_month_day x) { return std::abs((sys_days(x) - sys_days(today)).count()); };
        if (dist(ymd) < dist(*best)) best = ymd;
    }
    return best;
}

}  // namespace

std::string fix_weekdays(std::string_view input, year_month_day today) {
    static constexpr std::array<char32_t, 7> kKo = {U'월', U'화', U'수', U'목', U'금', U'토', U'일'};
    std::vector<char32_t> c;
    for (const auto& ch : text::chars(input)) c.push_back(ch.cp);
    auto digit = [&](std::size_t i) { return i < c.size() && text::is_ascii_digit(c[i]); };
    // A maximal digit run at i of length lo..hi: its value and end, or nothing.
    auto number = [&](std::size_t i, std::size_t lo, std::size_t hi) -> std::optional<std::pair<unsigned, std::size_t>> {
        std::size_t j = i;
        while (digit(j)) ++j;
        if (j - i < lo || j - i > hi) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = i; k < j; ++k) v = v * 10 + static_cast<unsigned>(c[k] - '0');
        return std::pair{v, j};
    };
    auto is = [&](std::size_t i, char32_t ch) { return i < c.size() && c[i] == ch; };
    auto skip_blanks = [&](std::size_t i) {
        while (is(i, U' ')) ++i;
        return i;
    };

    for (std::size_t i = 0; i < c.size(); ++i) {
        if (!digit(i) || (i > 0 && text::is_ascii_digit(c[i - 1]))) continue;
        std::optional<year_month_day> date;
        std::size_t end = i;
        if (auto y = number(i, 4, 4)) {
            std::size_t k = y->second;
            if (is(k, U'-')) {
                if (auto m = number(k + 1, 1, 2); m && is(m->second, U'-'))
                    if (auto d = number(m->second + 1, 1, 2)) {
                        year_month_day ymd{year{static_cast<int>(y->first)}, month{m->first}, day{d->first}};
                        if (ymd.ok()) date = ymd, end = d->second;
                    }
            } else if (is(k, U'년')) {
                if (auto m = number(skip_blanks(k + 1), 1, 2); m && is(m->second, U'월'))
                    if (auto d = number(skip_blanks(m->second + 1), 1, 2); d && is(d->second, U'일')) {
                        year_month_day ymd{year{static_cast<int>(y->first)}, month{m->first}, day{d->first}};
                        if (ymd.ok()) date = ymd, end = d->second + 1;
                    }
            }
        }
        if (!date && !(i > 0 && c[i - 1] == U'-')) {
            if (auto m = number(i, 1, 2); m && is(m->second, U'-'))
                if (auto d = number(m->second + 1, 1, 2); d && !is(d->second, U'-'))
                    if (auto ymd = infer_year(m->first, d->first, today)) date = ymd, end = d->second;
        }
        if (!date) {
            if (auto m = number(i, 1, 2); m && is(m->second, U'월'))
                if (auto d = number(skip_blanks(m->second + 1), 1, 2); d && is(d->second, U'일'))
                    if (auto ymd = infer_year(m->first, d->first, today)) date = ymd, end = d->second + 1;
        }
        if (!date) continue;
        std::size_t k = skip_blanks(end);
        if (is(k, U'(')) ++k;
        if (k + 1 < c.size() && (c[k + 1] == U')' || c[k + 1] == U'요')) {
            auto at = std::find(kKo.begin(), kKo.end(), c[k]);
            if (at != kKo.end()) {
                char32_t want = kKo[weekday_index(*date)];
                if (c[k] != want) c[k] = want;
            }
        }
        i = end - 1;
    }
    std::string s;
    s.reserve(input.size());
    for (char32_t ch : c) text::append_utf8(s, ch);

    static constexpr std::array<std::string_view, 7> kDays = {"monday", "tuesday", "wednesday", "thursday",
                                                              "friday", "saturday", "sunday"};
    static constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march", "april",
                                                                 "may", "june", "july", "august", "september",
                                                                 "october", "november", "december"};
    std::string low = s;
    for (char& ch : low)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    struct Replacement {
        std::size_t pos, len;
        std::string with;
    };
    std::vector<Replacement> reps;
    for (std::size_t wi = 0; wi < kDays.size(); ++wi) {
        auto name = kDays[wi];
        for (auto at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
            std::size_t k = at + name.size();
            while (k < low.size() && (low[k] == ',' || low[k] == ' ')) ++k;
            std::optional<unsigned> mon;
            for (unsigned m = 0; m < kMonths.size(); ++m)
                if (std::string_view(low).substr(k).starts_with(kMonths[m])) {
                    mon = m + 1;
                    k += kMonths[m].size();
                    break;
                }
            if (!mon) continue;
            for (;;) {
                auto rest = std::string_view(low).substr(k);
                if (rest.empty()) break;
                auto ch = text::chars(rest.substr(0, std::min<std::size_t>(4, rest.size())))[0];
                if (!base::text::is_white_space(ch.cp)) break;
                k += ch.len;
            }
            std::size_t d0 = k;
            unsigned dayv = 0;
            while (k < low.size() && low[k] >= '0' && low[k] <= '9' && k - d0 < 9)
                dayv = dayv * 10 + static_cast<unsigned>(low[k++] - '0');
            if (k == d0) continue;
            auto date = infer_year(*mon, dayv, today);
            if (!date) continue;
            unsigned actual = weekday_index(*date);
            if (actual == wi) continue;
            std::string with(kDays[actual]);
            if (s[at] >= 'A' && s[at] <= 'Z') with[0] = static_cast<char>(with[0] - 'a' + 'A');
            reps.push_back({at, name.size(), std::move(with)});
        }
    }
    std::sort(reps.begin(), reps.end(), [](const Replacement& a, const Replacement& b) { return a.pos > b.pos; });
    for (const auto& r : reps) s.replace(r.pos, r.len, r.with);
    return s;
}

}  // namespace native_agent_core
