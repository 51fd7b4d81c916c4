#pragma once
// Inside the worker: what the model learns about the user and the run's
// surroundings beyond the fixed prompt: the prompt sections that come from
// other features (saved memory, a team agent's own memory, team, coding
// project, remote computer, replay tools, learned skills) and the run context
// note the driver appends to the user's first message (the coding brief, the
// fact graph, a matching playbook, a team agent's opening message, the team
// summon).

#include <filesystem>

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
    bool lane = false;                                   // a helper-Mac lane is attached
    std::optional<std::filesystem::path> code_project;  // the checked coding project folder
    const Emitter* emitter = nullptr;  // "graph_used" and "playbook_used"
};

// The prompt sections of this module, each with its own leading line break
// (empty when the section is absent).
struct ContextSections {
    std::string memory;       // 1
    std::string own_memory;   // 2
    std::string team;         // 10
    std::string project;      // 11
    std::string remote;   // 13
    std::string replay;   // 14
    std::string skills;   // 15
};

// Sets the run context note (main-interactive runs only; write-once).
void set_run_context_note(const ContextInputs& in);
// The memory, team, project, remote, replay and skill sections; for a main
// interactive run also sets the saved-memory snapshot (write-once).
ContextSections context_sections(const ContextInputs& in);
// After the team section: the summon note, when the message calls a team agent in.
void team_summon(const ContextInputs& in);

// The summon note for `name` in the interface language.
std::string summon_note(std::string_view name);
// The learned-skill section for these titles (empty for none).
std::string learned_skills_section(const std::vector<std::string>& titles);

// The coding-project section for this folder.
std::string coding_project_section(const std::filesystem::path& folder);

inline constexpr std::string_view kSavedMemoryHeading =
    "Saved memory from earlier chats (follow lessons and standing requests every time; use facts when relevant; do "
    "not recite):";
inline constexpr std::string_view kOwnMemoryHeading =
    "YOUR OWN MEMORY (what the user told you in your chat; follow lessons and standing requests every time):";

inline constexpr std::string_view kCodingGuide =
    "Coding: (1) Look first: glob to see the files, grep to find where something is defined or used, read the part "
    "you will change (glob, grep and read need no approval; ls, find or cat through command each ask the user, so do "
    "not use them to look around); never edit a file you have not read in this task. For a new project, read its "
    "README and package.json, Cargo.toml or pyproject.toml first to learn how it builds and tests. (2) Edit with the "
    "smallest exact change: old_text copied exactly from the latest read, with enough surrounding lines to be unique "
    "(replace_all:true to change every match, e.g. a rename). The edit result's sha256 is the expected_sha256 for the "
    "next edit of that file; read again only if an edit says the file changed. New files: write. Replacing a whole "
    "file: write with expected_sha256. Moving or deleting files: command (git mv, mv, rm) only when the user asked. "
    "(3) Keep the project's own style, names and structure; change nothing unrelated, add no dependency unless "
    "needed. (4) After changing code, run the project's own check with command (its test, build, lint or type check, "
    "e.g. npm test, cargo test, pytest, go test); long ones run with background:true and process poll. Read the "
    "first error, fix its cause and run again; after three failed tries stop and report what fails. (5) Never "
    "commit, push, change git history or install anything globally unless the user asked for exactly that. (6) Do "
    "exactly what was asked where it was asked: the file names, function names and behaviour the user gave are "
    "requirements, not suggestions. Before the final answer, go through the request item by item and fix anything "
    "done differently. (7) Finish with what changed (files and why), the check you ran and its result, and anything "
    "left; show git diff --stat when the project uses git.";

inline constexpr std::string_view kRemoteTools =
    "remote_view:{};look at the connected remote computer: its current screen is attached to this request as an "
    "image. remote_click:{x,y,button?:\"left\"|\"right\",double?:bool};x and y are 0..1 of that image (0,0 "
    "top-left); needs a remote_view after your last remote action. remote_type:{text};types into the focused field. "
    "remote_key:{key,shift?,ctrl?,alt?,meta?};Enter, Tab, Escape, Backspace, ArrowUp, a letter for shortcuts. "
    "remote_scroll:{dy};positive scrolls down. Look again (remote_view) after each action to check what happened.";

}  // namespace native_agent::worker
