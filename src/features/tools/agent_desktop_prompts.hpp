#pragma once
// The desktop tools are offered only to runs whose main actor opted in, and
// their descriptions change with the opt-ins and with whether the user
// approved a bounded sequence of desktop steps. This module holds the fixed
// entry texts, picks the entries of a run and writes a list of them into the
// system prompt (combined when they share one shape) or one at a time (the
// schema families).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_global_policy {
class NativeMainActor;
}

namespace native_agent {

namespace desktop_entry {
inline constexpr std::string_view kPress =
    "desktop_press:{}. Opt-in new Main,once focused-button approval;local labels;no coords/focus/retry;"
    "accepted!=completed.";
inline constexpr std::string_view kScroll =
    "desktop_scroll:{direction?:up|down|left|right,steps?:1..5};default down1;once opt-in review;accepted!=done.";
inline constexpr std::string_view kAction =
    "desktop_action:{action:save|close|quit|close_tab|select_app|delete_text_selection|key,key?:Tab|ShiftTab|"
    "ArrowUp|ArrowDown|ArrowLeft|ArrowRight|Home|End|PageUp|PageDown|Escape|Enter|Space};key requires separate "
    "opt-in;new Main,opt-in once local current-target+effect review;no arbitrary chords/retry;accepted!=done.";
inline constexpr std::string_view kClickDouble =
    "desktop_click:{action:double};separate local manual exact-point DOUBLE-left approval;native retained element "
    "required;no model coordinates/count;shared one attempt;accepted!=done.";
inline constexpr std::string_view kClickDrag =
    "desktop_click:target<=256B,button=right?|action=drag?;once frame/model/points review;accepted!=done.";
inline constexpr std::string_view kClickRight =
    "desktop_click:target<=256B,button=right;once frame/model/point review;accepted!=done.";
inline constexpr std::string_view kClickModel = "desktop_click:{target<=256B};once frame/model/point review;accepted!=done.";
inline constexpr std::string_view kClickUserPoint = "desktop_click:{};opt-in once local screen+user-point review;accepted!=done.";
inline constexpr std::string_view kText =
    "desktop_text:{newText<=4096B,mode?:whole|caret|selection}. Separate mode opt-in,new Main,once focused "
    "plain-field;local old/range/result/labels/backup review;no keys/focus/retry;accepted!=completed.";
}  // namespace desktop_entry

// The header of one desktop family in sequence mode; the worker rewrites
// "max3total" to the run's action limit.
inline constexpr std::string_view kSequenceHeader = "Desktop max3total,fresh-state+approval/step:";

// The main actor's desktop opt-ins as far as the prompt depends on them.
struct DesktopOptIns {
    bool press = false;
    bool scroll = false;
    bool semantic = false;
    bool click = false;
    bool click_model_review = false;
    bool click_double = false;
    bool click_right = false;
    bool click_drag = false;
    bool text = false;
};

// The opt-ins of a main actor: its permits, and the start request's click
// consents (model review is the pointer-proposal consent).
DesktopOptIns desktop_opt_ins(const native_global_policy::NativeMainActor& actor);

// The entries a run with a main actor gets, in prompt order. `eligible`: a
// main run that is neither a workflow step nor a continuation.
std::vector<std::string> desktop_entries(const DesktopOptIns& opt_ins, bool eligible);

// Replaces `from` by `to` only when `from` occurs exactly once (non-overlapping);
// otherwise returns the text unchanged.
std::string desktop_prompt_token(std::string_view text, std::string_view from, std::string_view to);

// ". " -> ".", then "; " -> ";", then ", " -> ",", each a single pass.
std::string compact_static_prompt(std::string_view text);

// Appends the formatted entries to `out`; nothing for an empty list.
// `sequence_mode`: the run's main actor has a desktop sequence.
void append_desktop_prompts_mode(std::string& out, std::span<const std::string> entries, bool sequence_mode);

// Rewrites every "max3total" to "max" + limit + "total".
std::string apply_action_limit(std::string_view text, unsigned limit);

}  // namespace native_agent
