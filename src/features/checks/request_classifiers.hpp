#pragma once
// Keyword tests on the user's request (and one on the model's final answer):
// which tools an answer needs, which notes the model gets. Substring tests on
// the lower-cased text, no word boundaries; they never fail and keep no state.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_agent_core {

// Set by the agent worker on its own thread for a team agent's background
// run; while set, the request never asks for the browser.
inline thread_local bool TEAM_BACKGROUND = false;

bool needs_math(std::string_view request);
bool needs_weather(std::string_view request);
bool needs_cluster(std::string_view request);
bool needs_schedule(std::string_view request);
bool needs_browser(std::string_view request);
bool wants_user_tab(std::string_view request);
bool needs_system_check(std::string_view request);
bool needs_fresh_info(std::string_view request);
bool needs_fact_check(std::string_view request);
bool creative_request(std::string_view request);
bool needs_reasoning(std::string_view request);
bool delivers_writing(std::string_view answer);

// A group is satisfied by a call of any one of its tools.
using ToolGroup = std::span<const std::string_view>;
std::vector<ToolGroup> required_tools(std::string_view request);

// Source files a coding request names, distinct, in order of first appearance.
std::vector<std::string> named_files(std::string_view request);

}  // namespace native_agent_core
