// The context blocks of a run: memory, team, project, remote, replay and
// skill sections, and the run context note.

#include "features/worker/context_blocks.hpp"

#include "core/locale/locale.hpp"
#include "features/documents/api/office_descriptors.hpp"
#include "features/local_runtime/api/project_brief.hpp"
#include "features/memory/api/memory.hpp"
#include "features/remote/api/remote_agent.hpp"
#include "features/skills/api/learned.hpp"
#include "features/team/api/team_prompt.hpp"
#include "features/workflows/api/playbook.hpp"
#include "features/worker/prompt.hpp"
#include "features/worker/prompt_texts.hpp"

namespace native_agent::worker {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void emit(const ContextInputs& in, std::string_view type, Json fields) {
    if (in.emitter) in.emitter->emit_event(in.run->event(type, std::move(fields)));
}

// Sections 1 and 2, and the snapshot of every item they loaded, saved memory
// first, that the after-reply update and the answer audit read.
void add_memory(const ContextInputs& in, ContextSections& out) {
    if (!in.main_interactive) return;
    namespace memory = native_agent_memory;
    std::vector<memory::Item> loaded;
    if (!in.lane) {
        if (auto items = memory::load_in(in.paths.root, std::nullopt)) {
            const std::string introduction = "\n" + std::string(texts::kMemoryIntro);
            out.memory = items->empty() ? introduction : memory::block(introduction, kSavedMemoryHeading, *items);
            loaded = std::move(*items);
        }
    }
    if (auto team = in.run->team.get()) {
        if (auto items = memory::load_in(in.paths.root, team->first); items && !items->empty()) {
            out.own_memory = memory::block("", kOwnMemoryHeading, *items);
            loaded.insert(loaded.end(), items->begin(), items->end());
        }
    }
    std::string snapshot;
    for (const auto& item : loaded) {
        if (!snapshot.empty()) snapshot += '\n';
        snapshot += "- " + item.text;
    }
    in.run->saved_memory.set(std::move(snapshot));
}

}  // namespace

std::string summon_note(std::string_view name) {
    std::string greeting = replace_all(
        std::string(native_locale::pick("I've called {name}.", "네, {name}을(를) 불렀어요.", "{name}を呼びました。",
                                        "J'ai appelé {name}.", "Ich habe {name} gerufen.", "Я позвал {name}.")),
        "{name}", name);
    std::string note = "HOST_TEAM: {0} has been called into this chat and is greeting the user now. Your final answer "
                       "is exactly: {1} Keep the name {0} exactly as written. Do not do the task yourself and do not "
                       "call team_summon again.";
    note = replace_all(std::move(note), "{1}", greeting);
    return replace_all(std::move(note), "{0}", name);
}

std::string coding_project_section(const std::filesystem::path& folder) {
    std::string out = "\nCoding project: " + folder.string() +
                      " (read, write, edit, command, process, grep and glob work here; paths are relative to it). ";
    out += kCodingGuide;
    return out;
}

std::string learned_skills_section(const std::vector<std::string>& titles) {
    if (titles.empty()) return {};
    std::string out = "\nSkills the user taught by recording: ";
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (i) out += ", ";
        out += "'" + titles[i] + "'";
    }
    out += ". When the user asks for one, call skill_plan with its name, then do its steps with tools. To repeat one "
           "on a schedule, call skill_schedule {name,time:\"HH:MM\",days:\"daily\"|\"weekdays\"|[1..7]}.";
    return out;
}

void set_run_context_note(const ContextInputs& in) {
    if (!in.main_interactive) return;
    const auto vault = in.paths.root;
    std::optional<std::string> introduction;
    if (auto team = in.run->team.get(); team && !in.previous_run && !team->second)
        introduction = native_agents::introduction_context(vault, team->first);

    std::vector<std::string> parts;
    if (in.coding_mode) {
        if (in.code_project) parts.push_back(native_coder::brief(*in.code_project, in.message));
        if (introduction) parts.push_back(*introduction);
    } else {
        std::optional<std::string> playbook;
        if (!native_skill_interpret::names_skill(vault, in.message)) {
            if (auto match = native_agent_playbook::best_match(in.paths, in.message)) {
                native_agent_playbook::mark_used(in.paths, in.run->id, match->id);
                emit(in, "playbook_used", Json{{"title", match->title}});
                playbook = native_agent_playbook::note(*match);
            }
        }
        std::optional<std::string> facts;
        if (auto graph = launch_hooks().graph_context) {
            facts = graph(in.paths, in.message);
            if (facts) emit(in, "graph_used", Json::object());
        }
        for (const auto* part : {&facts, &playbook, &introduction})
            if (*part) parts.push_back(**part);
    }
    std::string note;
    for (const auto& part : parts) {
        if (!note.empty()) note += "\n\n";
        note += part;
    }
    if (!note.empty()) in.run->host_plan.set(std::move(note));
}

ContextSections context_sections(const ContextInputs& in) {
    ContextSections out;
    const auto vault = in.paths.root;
    add_memory(in, out);
    if (auto team = in.run->team.get()) {
        if (auto section = native_agents::agent_prompt(vault, team->first, in.message)) out.team = *section;
    } else if (in.main_interactive) {
        if (auto lead = native_agents::lead_prompt(vault, in.message)) out.team = *lead;
    }
    if (in.code_project) out.project = coding_project_section(*in.code_project);
    if (in.direct_main && !in.coding_mode)
        if (auto line = native_remote_agent::prompt_line()) out.remote = "\n" + *line + "\n" + std::string(kRemoteTools);
    const bool replay = carries_replay_marker(in.message);
    if (!in.main_interactive && replay)
        for (const auto& entry : native_office::descriptors()) out.replay += "\n" + entry.descriptor;
    if (in.main_interactive && !in.coding_mode && !replay) {
        std::vector<std::string> titles;
        for (const auto& skill : native_skill_interpret::learned(vault, 10)) titles.push_back(skill.title);
        out.skills = learned_skills_section(titles);
    }
    return out;
}

void team_summon(const ContextInputs& in) {
    if (!in.main_interactive || in.run->team.get()) return;
    auto name = native_agents::host_summon(in.paths.root, in.message);
    if (!name) return;
    in.run->memory_evidence.store(false);
    in.run->host_plan.set(summon_note(*name));
}

}  // namespace native_agent::worker
