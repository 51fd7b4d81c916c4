#include "features/worker/prompt.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "features/tools/api/catalog.hpp"
#include "features/worker/api/worker.hpp"
#include "features/worker/prompt_texts.hpp"

namespace native_agent::worker {

namespace {

constexpr std::string_view kPolicyLineMain = "\nHost policy unavailable: no tool calls; text only.";
constexpr std::string_view kReplayMarker = "This replays a recorded task with tools";

std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

std::string safety_contract() {
    std::string_view base = texts::kBaseRules;
    auto at = base.find("Workspace:host-root");
    return std::string(base.substr(at + std::string_view("Workspace:host-root").size()));
}

void add_notices(std::string& out, bool attachments, bool images) {
    if (attachments) {
        out += '\n';
        out += texts::kAttachmentNotice;
    }
    if (images) {
        out += '\n';
        out += texts::kImageNotice;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.ends_with(w); });
}

}  // namespace

bool carries_replay_marker(std::string_view message) {
    if (message.size() >= 40) return message.find(kReplayMarker) != std::string_view::npos;
    return message == kReplayMarker;
}

AssembledPrompt assemble_system_prompt(const PromptFacts& f) {
    AssembledPrompt result;
    std::string& out = result.text;
    if (f.named_session_prompt) {
        out = *f.named_session_prompt;
    } else if (f.main_interactive) {
        native_agent::SchemaOptions options;
        options.today_line = f.today;
        options.desktop_sequence = f.actor_sequence;
        options.capture_opt_in = f.capture_opt_in;
        options.image_attached = f.images;
        result.entries = native_agent::run_schema_families(options, f.action_limit, f.mcp_descriptor);
        const std::array<std::string_view, 10> lines{texts::kTemplate1, texts::kTemplate2, texts::kTemplate3,
                                                     texts::kTemplate4, texts::kTemplate5, texts::kTemplate6,
                                                     texts::kTemplate7, texts::kTemplate8, texts::kTemplate9,
                                                     texts::kTemplate10};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += '\n';
            if (i == 0) out += fill(lines[i], f.today);
            else if (i == 1) out += fill(lines[i], native_agent::canonical_tool_line(f.mcp_descriptor.has_value()));
            else if (i == 8) out += fill(lines[i], safety_contract());
            else if (i == 9) out += fill(lines[i], f.browser_host);
            else out += lines[i];
        }
        add_notices(out, f.attachments, f.images);
        if (f.policy_failed) out += kPolicyLineMain;
    } else {
        // The composed form belongs to the launch side, which registers it.
        if (auto compose = native_agent::launch_hooks().compose_native_system_prompt)
            out = compose(f.today, f.browser_host,
                          f.attachments ? std::optional<std::string>(texts::kAttachmentNotice) : std::nullopt,
                          f.images ? std::optional<std::string>(texts::kImageNotice) : std::nullopt, f.policy_failed);
    }

    // 1. Saved memory, 2. own team memory.
    out += f.memory_section;
    out += f.own_memory_section;
    // 3. Guardrails.
    out += f.guardrails_block;
    // 4. Computer-work guide.
    if (!f.coding_mode) {
        out += '\n';
        out += texts::kComputerWork;
    }
    // 5. Task-plan guide.
    if (f.task_plan) {
        out += '\n';
        out += texts::kTaskPlan;
    }
    // 6. Answer method.
    if (!f.coding_mode) {
        out += '\n';
        out += texts::kAnswerMethod;
    }
    // 7. Check-or-act rule.
    out += '\n';
    out += texts::kCheckOrAct;
    // 8. Cluster rule.
    if (f.main_interactive) {
        out += '\n';
        out += texts::kClusterRule;
    }
    // 9. System-check guide.
    if (f.main_interactive && !f.coding_mode) {
        out += '\n';
        out += texts::kSystemCheck;
    }
    // 10. Team.
    out += f.team_section;
    // 11. Coding project.
    out += f.project_section;
    // 12. Coding tools.
    if (f.coding_mode) {
        out += '\n';
        out += native_agent::kCodingModelNote;
    }
    // 13. Remote computer, 14. replay tools, 15. learned skills.
    out += f.remote_section;
    out += f.replay_section;
    out += f.skills_section;
    return result;
}

bool memory_update_wanted(std::string_view message) {
    const std::initializer_list<std::string_view> korean = {
        "기억해", "기억하", "잊지 마", "잊지마", "앞으로", "항상", "매번", "저는", "나는", "제 이름", "내 이름", "제가 좋아",
        "내가 좋아", "좋아해", "싫어해", "선호", "불러줘", "불러 줘", "살고 있", "살아요", "일하고", "다니고", "직업", "생일",
        "취미", "알레르기", "알러지", "우리 가족", "아내", "남편", "아들", "딸", "반말", "존댓말"};
    const std::string low = lower(message);
    if (contains_any(message, korean)) return true;
    if (contains_any(low, {"remember", "my name", "call me", "i am ", "i'm ", "i like", "i love", "i hate",
                           "i prefer", "i live", "i work", "from now on", "always ", "never "}))
        return true;
    bool event = contains_any(low, {"출장", "여행", "회의", "미팅", "발표", "시험", "면접", "이사", "약속", "마감", "프로젝트",
                                    "결혼", "수술", "입원", "행사", "일정", "계획", "trip", "meeting", "deadline", "project",
                                    "interview", "exam", "presentation"});
    bool time = contains_any(low, {"다음 주", "다음주", "이번 주", "이번주", "다음 달", "다음달", "이번 달", "내일", "모레", "주말",
                                   "월요일", "화요일", "수요일", "목요일", "금요일", "토요일", "일요일", "next week",
                                   "tomorrow", "this weekend", "next month"});
    bool possessive = contains_any(low, {"내 ", "나의", "제 ", "저의", "우리 회사", "우리 팀", "우리 집", "저희", "my ",
                                         "our team", "our company"});
    if (event && (time || possessive)) return true;
    // Statement test.
    std::string_view t = base::text::trim(message);
    while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '~')) t.remove_suffix(1);
    if (t.find('?') != std::string_view::npos) return false;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.size(); ++chars) i += std::max<std::size_t>(1, base::utf8::decode(t, i).length);
    if (chars < 6 || chars > 200) return false;
    if (!contains_any(t, {" 은 ", "은 ", "는 ", "이 ", "가 "})) return false;
    if (ends_with_any(t, {"줘", "줄래", "알려", "해봐", "할까", "될까", "어때", "뭐야", "뭔가", "인가", "나요", "까요", "니?", "냐"}))
        return false;
    return ends_with_any(t, {"야", "이야", "이다", "입니다", "예요", "이에요", "에요", "거든", "있어", "있어요", "있다", "했어",
                             "했다", "해요", "맡아", "맡고 있어", "담당이야"});
}

}  // namespace native_agent::worker
