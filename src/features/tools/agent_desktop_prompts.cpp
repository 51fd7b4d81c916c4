#include "features/tools/agent_desktop_prompts.hpp"

#include <array>

#include "features/policy/api/main_actor.hpp"

namespace native_agent {
namespace {

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start)) {
        out.append(text.substr(start, pos - start));
        out.append(to);
        start = pos + from.size();
    }
    out.append(text.substr(start));
    return out;
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
    if (auto pos = text.find(from); pos != std::string::npos) text.replace(pos, from.size(), to);
}

constexpr std::array<std::string_view, 5> kDesktopPrefixes = {"desktop_action:", "desktop_text:", "desktop_press:",
                                                              "desktop_scroll:", "desktop_click:"};
constexpr std::string_view kDoneTail = ";accepted!=done.";
constexpr std::string_view kCompletedTail = ";accepted!=completed.";

bool is_combinable(std::string_view entry) {
    bool prefixed = false;
    for (auto prefix : kDesktopPrefixes) prefixed = prefixed || entry.starts_with(prefix);
    return prefixed && (entry.ends_with(kDoneTail) || entry.ends_with(kCompletedTail));
}

}  // namespace

DesktopOptIns desktop_opt_ins(const native_global_policy::NativeMainActor& actor) {
    auto& a = const_cast<native_global_policy::NativeMainActor&>(actor);  // the permit getters are not const
    const auto& consents = actor.consents();
    return DesktopOptIns{.press = a.desktop_permit() != nullptr,
                         .scroll = a.scroll_permit() != nullptr,
                         .semantic = a.semantic_permit() != nullptr,
                         .click = a.click_permit() != nullptr,
                         .click_model_review = consents.pointer,
                         .click_double = consents.double_click,
                         .click_right = consents.right_click,
                         .click_drag = consents.drag,
                         .text = a.text_permit() != nullptr};
}

std::vector<std::string> desktop_entries(const DesktopOptIns& o, bool eligible) {
    std::vector<std::string> out;
    if (o.press && eligible) out.emplace_back(desktop_entry::kPress);
    if (o.scroll && eligible) out.emplace_back(desktop_entry::kScroll);
    if (o.semantic) out.emplace_back(desktop_entry::kAction);
    if (o.click && o.click_double) out.emplace_back(desktop_entry::kClickDouble);
    if (o.click) {
        if (o.click_model_review && o.click_drag) out.emplace_back(desktop_entry::kClickDrag);
        else if (o.click_model_review && o.click_right) out.emplace_back(desktop_entry::kClickRight);
        else if (o.click_model_review) out.emplace_back(desktop_entry::kClickModel);
        else out.emplace_back(desktop_entry::kClickUserPoint);
    }
    if (o.text && eligible) out.emplace_back(desktop_entry::kText);
    return out;
}

std::string desktop_prompt_token(std::string_view text, std::string_view from, std::string_view to) {
    if (count_occurrences(text, from) != 1) return std::string(text);
    std::string out(text);
    replace_first(out, from, to);
    return out;
}

std::string compact_static_prompt(std::string_view text) {
    return replace_all(replace_all(replace_all(text, ". ", "."), "; ", ";"), ", ", ",");
}

std::string apply_action_limit(std::string_view text, unsigned limit) {
    return replace_all(text, "max3total", "max" + std::to_string(limit) + "total");
}

void append_desktop_prompts_mode(std::string& out, std::span<const std::string> entries, bool sequence_mode) {
    if (entries.empty()) return;
    bool combined = entries.size() >= 2;
    for (const auto& entry : entries) combined = combined && is_combinable(entry);

    if (!combined) {
        for (const auto& entry : entries) {
            out += '\n';
            if (sequence_mode) {
                out += kSequenceHeader;
                out += compact_static_prompt(desktop_prompt_token(entry, "once ", "per-step "));
            } else {
                out += compact_static_prompt(entry);
            }
        }
        return;
    }

    bool all_once = true;
    bool all_one_review = true;
    for (const auto& entry : entries) {
        all_once = all_once && count_occurrences(entry, "once ") == 1;
        all_one_review =
            all_one_review && count_occurrences(entry, " review;") + count_occurrences(entry, " approval;") == 1;
    }

    out += "\ndesktop_(accepted!=done,newMain,opt-in,no focus/retry";
    if (sequence_mode) {
        out += ",max3total,fresh-state+approval/step";
    } else {
        if (all_once) out += ",once";
        if (all_one_review) out += ",approval";
    }
    out += "){";
    bool first = true;
    for (const auto& entry : entries) {
        std::string part = entry.substr(8);  // without "desktop_"
        part = desktop_prompt_token(part, "new Main,", "");
        part = desktop_prompt_token(part, "Opt-in ", "");
        part = desktop_prompt_token(part, "opt-in ", "");
        part = desktop_prompt_token(part, "opt-in,", "");
        part = desktop_prompt_token(part, "no coords/focus/retry;", "no coords;");
        part = desktop_prompt_token(part, "no keys/focus/retry;", "no keys;");
        if (all_once) part = desktop_prompt_token(part, "once ", "");
        else if (sequence_mode) part = desktop_prompt_token(part, "once ", "per-step ");
        if (all_one_review) {
            replace_first(part, " review;", ";");
            replace_first(part, " approval;", ";");
        }
        if (part.ends_with(kDoneTail)) part.resize(part.size() - kDoneTail.size());
        else if (part.ends_with(kCompletedTail)) part.resize(part.size() - kCompletedTail.size());
        if (!first) out += ';';
        first = false;
        out += compact_static_prompt(part);
    }
    out += '}';
}

}  // namespace native_agent
