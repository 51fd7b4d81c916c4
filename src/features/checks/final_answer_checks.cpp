#include "features/checks/final_answer_checks.hpp"

#include <array>

#include "core/tools/tool_failed.hpp"
#include "features/checks/text.hpp"
#include "core/locale/locale.hpp"

namespace native_agent_core {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 57> kCompleted = {
    "완료했", "완료되었", "완료됐", "추가 완료", "추가했", "추가되었", "설정했", "설정되었", "설정 완료", "예약했",
    "예약되었", "예약 완료", "등록했", "등록되었", "보냈", "전송했", "전송되었", "저장했", "저장되었", "삭제했",
    "삭제되었", "생성했", "생성되었", "만들었", "변경했", "변경되었", "실행했", "실행되었", "열었습니다", "닫았습니다",
    "알려드렸", "작성했", "생성된 일정", "추가된 일정", "등록된 일정", "설정된 알림",
    "i've added", "i have added", "i've set", "i have set", "i've scheduled", "i have scheduled", "i've sent",
    "i have sent", "i've saved", "i have saved", "i've created", "i have created", "i've deleted", "i have deleted",
    "has been scheduled", "has been added", "has been sent", "has been saved", "has been created", "is now set",
    "reminder is set"};

constexpr std::array<std::string_view, 30> kPending = {
    "검색하겠습니다", "확인하겠습니다", "확인해 보겠습니다", "찾아보겠습니다", "찾아 보겠습니다", "조회하겠습니다",
    "열어보겠습니다", "열어 보겠습니다", "실행하겠습니다", "가져오겠습니다", "알아보겠습니다", "사용하겠습니다",
    "진행하겠습니다", "생성하겠습니다", "생성합니다", "만들겠습니다", "만들게요", "예약하겠습니다", "등록하겠습니다",
    "호출하겠습니다", "호출합니다", "도구를 호출",
    "i'll check", "i will check", "i'll search", "i will search", "i'll look up", "let me check", "let me search",
    "let me look"};

constexpr std::array<std::string_view, 35> kChecked = {
    "확인한 결과", "확인해 보니", "확인해보니", "확인했습니다", "확인하였", "조회한 결과", "조회해 보니", "조회했습니다",
    "검색한 결과", "검색해 보니", "검색해보니", "검색했습니다", "명령어 결과", "실행 결과", "실행한 결과",
    "결과에 따르면", "결과를 보면", "살펴본 결과", "점검한 결과", "측정한 결과", "찾아본 결과", "찾아보니",
    "i checked", "i have checked", "i've checked", "after checking", "i looked up", "i've looked", "i searched",
    "i ran ", "according to the result", "the results show", "the output shows", "i verified", "i've verified"};

const json& member(const json& v, const char* key) {
    static const json null;
    if (!v.is_object()) return null;
    auto it = v.find(key);
    return it == v.end() ? null : *it;
}
bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }
bool is_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }
bool int_zero(const json& v) {
    return (v.is_number_integer() || v.is_number_unsigned()) && v.get<std::int64_t>() == 0;
}

}  // namespace

bool claims_completed_action(std::string_view answer) { return text::contains_any_of(text::lower(answer), kCompleted); }
bool announces_pending_action(std::string_view answer) { return text::contains_any_of(text::lower(answer), kPending); }
bool claims_checked(std::string_view answer) { return text::contains_any_of(text::lower(answer), kChecked); }

std::string_view unverified_outcome() {
    return native_locale::pick("I couldn't verify the requested result.", "요청하신 결과를 확인하지 못했습니다.",
                               "依頼された結果を確認できませんでした。",
                               "Je n\u2019ai pas pu vérifier le résultat demandé.",
                               "Ich konnte das angeforderte Ergebnis nicht überprüfen.",
                               "Не удалось подтвердить запрошенный результат.");
}

bool process_finished_successfully(const json& r) {
    const json& nested = member(r, "result");
    const json& status = member(nested, "status");
    return is_false(member(r, "running")) && status.is_string() && status == "Completed" &&
           int_zero(member(nested, "exit_code"));
}

bool has_tool_evidence(std::string_view tool, const json& r) {
    if (!r.is_object() || r.empty()) return false;
    if (tool_failed(r)) return false;
    if (is_false(member(r, "completionVerified"))) return false;
    if (tool == "web_search") {
        const json& results = member(r, "results");
        return results.is_array() && !results.empty();
    }
    if (tool == "process") return process_finished_successfully(r);
    return true;
}

bool confirms_effect(std::string_view tool, const json& arguments, const json& r, const PlanGate& plan_gate) {
    if (!has_tool_evidence(tool, r)) return false;
    if (tool.ends_with("_preview")) return false;
    if (!plan_gate || plan_gate(tool, arguments, r) != kPlanHoldsBack) return false;
    const json& status = member(r, "status");
    if (status.is_string())
        for (std::string_view s : {"accepted", "pending", "running", "preview", "queued"})
            if (status == s) return false;
    if (is_true(member(r, "running"))) return false;
    if (!is_true(member(r, "accepted"))) return true;
    const json& verified = member(r, "completionVerified");
    return verified.is_boolean() && verified.get<bool>();
}

namespace {
std::string text_arg(const json& args, const char* key) {
    const json& v = member(args, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
    return out;
}
}  // namespace

std::string describe_change(std::string_view tool, const json& args) {
    const json& p = member(args, "path");
    std::string path = p.is_string() ? p.get<std::string>() : "?";
    if (tool == "write") return "write " + path + ":\n" + tail_head(text_arg(args, "content"), 1500);
    std::string s = "edit " + path;
    if (is_true(member(args, "replace_all"))) s += " (every match)";
    s += ":\n- " + tail_head(text_arg(args, "old_text"), 600);
    s += "\n+ " + tail_head(text_arg(args, "new_text"), 600);
    return s;
}

std::string tail(std::string_view t, std::size_t limit) {
    auto starts = char_starts(t);
    if (starts.size() <= limit) return std::string(t);
    return "\u2026" + std::string(t.substr(starts[starts.size() - limit]));
}

std::string tail_head(std::string_view t, std::size_t limit) {
    auto starts = char_starts(t);
    if (starts.size() <= limit) return std::string(t);
    return std::string(t.substr(0, starts[limit])) + "\u2026";
}

std::string skill_left(SkillSteps steps, std::size_t done) {
    std::string list;
    for (std::size_t i = done; i < steps.size(); ++i) {
        if (!list.empty()) list += "; ";
        list += std::to_string(i + 1) + ". " + steps[i].goal;
    }
    return "HOST_SKILL: these steps of the skill are not done yet: " + list +
           ". Do them now with your tools, in order; if one cannot be done, say exactly which and why.";
}

std::string skill_progress(SkillSteps steps, std::size_t done, std::string_view overall) {
    const std::size_t n = steps.size();
    std::string confirm;
    if (done >= 1 && done <= n && !steps[done - 1].check.empty())
        confirm = " Confirm it: " + steps[done - 1].check + ".";
    if (done < n)
        return "Skill step " + std::to_string(done) + " of " + std::to_string(n) + " done." + confirm + " Next, step " +
               std::to_string(done + 1) + ": " + steps[done].goal;
    std::string s = "All " + std::to_string(n) + " skill steps done." + confirm;
    if (!overall.empty()) return s + " Before reporting, check it is done: " + std::string(overall);
    return s + " Check the result against the request, then report briefly.";
}

}  // namespace native_agent_core
