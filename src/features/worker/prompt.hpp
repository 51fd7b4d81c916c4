#pragma once
// The system prompt of one run: the base form (named session, main
// interactive or composed) and the fixed sections after it.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/tools/schema_family.hpp"

namespace native_agent::worker {

struct PromptFacts {
    bool main_interactive = false;
    bool direct_main = false;
    std::optional<std::string> named_session_prompt;
    std::string today;
    std::string browser_host;
    bool attachments = false;
    bool images = false;
    bool policy_failed = false;
    bool lane = false;
    bool task_plan = false;
    bool coding_mode = false;
    std::string message;
    std::string guardrails_block;
    bool actor_sequence = false;
    unsigned action_limit = 1;
    bool capture_opt_in = false;
    std::optional<std::string> mcp_descriptor;
    // Sections 1, 2, 10, 11, 13, 14 and 15, made by the context blocks (empty: absent).
    std::string memory_section;
    std::string own_memory_section;
    std::string team_section;
    std::string project_section;
    std::string remote_section;
    std::string replay_section;
    std::string skills_section;
};

struct AssembledPrompt {
    std::string text;
    // None for a run that is not main interactive.
    std::optional<Result<std::vector<native_agent_core::schema::Family>>> entries;
};

AssembledPrompt assemble_system_prompt(const PromptFacts& facts);

// Whether an answered message deserves the after-reply memory update.
bool memory_update_wanted(std::string_view message);

// Whether a message carries the replay marker.
bool carries_replay_marker(std::string_view message);

}  // namespace native_agent::worker
