#pragma once
// The tool catalogue: what the model is told about the tools. Two forms share
// one built-in text. The tool block of the system prompt carries the reply
// format, every tool name, a few hints and the safety contract; the schema
// families carry the full descriptors, which the model only receives after
// asking for them. No descriptor grants anything: every call is still
// prepared, checked against policy and approved.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/tools/schema_family.hpp"

namespace native_agent {

using native_agent_core::schema::Family;

inline constexpr std::string_view kHostStartMissing = "Host schema start missing";
inline constexpr std::string_view kHostEndMissing = "Host schema end missing";
inline constexpr std::string_view kStartMissing = "Schema start missing";
inline constexpr std::string_view kEndMissing = "Schema end missing";
inline constexpr std::string_view kNoManagedBrowser = "unavailable: no active managed browser";

// What the families of one run depend on.
struct SchemaOptions {
    std::string today_line;                  // native_agent::today_line()
    std::vector<std::string> desktop_entries;  // desktop_entries() of the main actor
    bool desktop_sequence = false;           // the main actor has a desktop sequence
    bool capture_opt_in = false;
    bool image_attached = false;
};

// The ordered schema families of one run (before the worker's adjustments).
Result<std::vector<Family>> schema_entries(const SchemaOptions& options);

// Same, cutting the region families out of another catalogue text; lets the
// marker refusals be exercised.
Result<std::vector<Family>> schema_entries_from(std::string_view catalogue, const SchemaOptions& options);

// The built-in catalogue text for a today line.
std::string catalogue_text(std::string_view today_line);

// The worker's adjustments before the registry is built: the action limit in
// desktop families, the skill_run suffix, then the MCP family last when MCP
// tools are offered. `action_limit` is 1 without a sequence.
void adjust_schema_families(std::vector<Family>& families, bool desktop_sequence, unsigned action_limit,
                            const std::optional<std::string>& mcp_descriptor);

// Every table name in order, comma-joined, without `browser`, and without
// `mcp` unless the MCP family is present.
std::string canonical_tool_line(bool mcp_present);

// The tool block of the system prompt (without the desktop block).
// `browser_profile`: the active managed browser's profile, if any.
std::string tool_block(std::string_view today_line, bool mcp_present,
                       const std::optional<std::string>& browser_profile);

// The fixed descriptor of a tool whose family is one fixed text
// (capture_prepare, workflow_create, image_edit, ...); empty when none.
std::string_view fixed_descriptor(std::string_view tool);

// The texts appended to the system prompt after the desktop block, for a run
// with a main actor.
struct DirectPromptOptions {
    bool capture_opt_in = false;
    bool main_run_not_workflow_step = false;
    bool image_attached = false;
};
void append_direct_prompt_entries(std::string& out, const DirectPromptOptions& options);

// What the worker places in the system prompt for one run: the tool block,
// the run's desktop block (its action limit written in, in sequence mode) and,
// for a run with a main actor, the direct prompt entries.
struct ToolPromptOptions {
    std::string today_line;
    bool mcp_present = false;
    std::optional<std::string> browser_profile;
    std::vector<std::string> desktop_entries;
    bool desktop_sequence = false;
    unsigned action_limit = 1;
    bool has_main_actor = false;
    DirectPromptOptions direct;
};
std::string tool_prompt(const ToolPromptOptions& options);

// The families the registry of one run is built from: schema_entries with
// the worker's adjustments applied.
Result<std::vector<Family>> run_schema_families(const SchemaOptions& options, unsigned action_limit,
                                                const std::optional<std::string>& mcp_descriptor);

// Appended for runs routed to the coding model (before the sub-agent
// metadata of the eight coding tools).
inline constexpr std::string_view kCodingModelNote =
    "The agent tool hands a quick look-around (glob, grep, read) to a faster helper model; use it in a big project "
    "to find the right files, then read the ones you change yourself.";

}  // namespace native_agent
