#pragma once
// Inside the worker: what the model learns about the user and the run's
// surroundings beyond the fixed prompt: the prompt sections that come from
// other features (team, remote computer, replay tools, learned skills) and
// the run context note the driver appends to the user's first message (the
// fact graph, a matching playbook, a team agent's opening message, the team
// summon).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/worker/model_call.hpp"

namespace native_agent::worker {

struct ContextInputs {
    types::StoragePaths paths;
    RunRef run;
    std::string message;
    bool main_interactive = false;
    bool direct_main = false;
    bool coding_mode = false;
    bool previous_run = false;
    const Emitter* emitter = nullptr;  // "graph_used" and "playbook_used"
};

// The prompt sections of this module, each with its own leading line break
// (empty when the section is absent).
struct ContextSections {
    std::string team;     // 10
    std::string remote;   // 13
    std::string replay;   // 14
    std::string skills;   // 15
};

// Sets the run context note (main-interactive runs only; write-once).
void set_run_context_note(const ContextInputs& in);
// The team, remote, replay and skill sections.
ContextSections context_sections(const ContextInputs& in);
// After the team section: the summon note, when the message calls a team agent in.
void team_summon(const ContextInputs& in);

// The summon note for `name` in the interface language.
std::string summon_note(std::string_view name);
// The learned-skill section for these titles (empty for none).
std::string learned_skills_section(const std::vector<std::string>& titles);

inline constexpr std::string_view kRemoteTools =
    "remote_view:{};look at the connected remote computer: its current screen is attached to this request as an "
    "image. remote_click:{x,y,button?:\"left\"|\"right\",double?:bool};x and y are 0..1 of that image (0,0 "
    "top-left); needs a remote_view after your last remote action. remote_type:{text};types into the focused field. "
    "remote_key:{key,shift?,ctrl?,alt?,meta?};Enter, Tab, Escape, Backspace, ArrowUp, a letter for shortcuts. "
    "remote_scroll:{dy};positive scrolls down. Look again (remote_view) after each action to check what happened.";

}  // namespace native_agent::worker
