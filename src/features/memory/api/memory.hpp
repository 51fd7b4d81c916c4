#pragma once
// The automatic user memory: short durable items about the user, one store
// for the main chat ("native-agent-memory-v1.json" in the vault) and one per
// team agent ("native-agent-memory-agents/<agent id>.json"). After a reply the
// memory update asks a model for MEMORY/FACT/FORGET lines, `parse` reads them
// and `apply` merges them into the loaded items; `save` replaces the file.
//
//   auto items = TRY(native_agent_memory::load_in(root, std::nullopt));
//   auto change = native_agent_memory::apply(items, native_agent_memory::parse(reply), run_id, message);
//   if (!change.added.empty() || !change.removed.empty()) TRY(native_agent_memory::save(root, std::nullopt, items));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "features/memory/api/fact_line.hpp"

namespace native_agent_memory {

inline constexpr std::string_view kInvalidAgentId = "Invalid agent id";
inline constexpr std::string_view kCannotRead = "Cannot read saved agent memory.";
inline constexpr std::string_view kUnreadable = "Saved agent memory is unreadable; it was left unchanged.";
inline constexpr std::string_view kCannotEncode = "Cannot encode agent memory";
inline constexpr std::string_view kCannotWrite = "Cannot write agent memory";
inline constexpr std::string_view kCannotPublish = "Cannot publish agent memory";

struct Item {
    std::string id;
    std::string kind;
    std::string text;
    std::uint64_t updated_at = 0;  // ms since the epoch
    std::optional<std::string> source_run_id;
};
TAVLINOR_RECORD_WITH(Item, (json::RecordOptions{.unknown = json::Unknown::refuse}),
                     json::field("id", &Self::id), json::field("kind", &Self::kind), json::field("text", &Self::text),
                     json::field("updatedAt", &Self::updated_at),
                     json::field("sourceRunId", &Self::source_run_id, json::kDefault));

// The store file of the main chat (no agent) or of one team agent.
Result<std::filesystem::path> file(const std::filesystem::path& root, const std::optional<std::string>& agent);
// Items in store order; a missing file is an empty store. Never writes.
Result<std::vector<Item>> load_in(const std::filesystem::path& root, const std::optional<std::string>& agent);
// Replaces the store file through a 0600 temporary sibling.
Status save(const std::filesystem::path& root, const std::optional<std::string>& agent,
            const std::vector<Item>& items);

// Word cues, no model: a text that must never be stored; a message asking to
// forget; a message correcting the previous answer.
bool looks_secret(std::string_view text);
bool wants_forget(std::string_view message);
bool is_correction(std::string_view message);

struct MemoryLine {
    std::string kind;
    std::string text;
};

// One model reply, parsed.
struct Output {
    std::vector<MemoryLine> memories;
    std::vector<std::uint64_t> forget;  // 0-based store positions
    std::vector<native_agent_graph::Triple> facts;
    std::optional<std::string> summary;
};

struct Change {
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

Output parse(std::string_view reply);
// Merges `output` into `items` (changed in place); never fails.
Change apply(std::vector<Item>& items, const Output& output, std::string_view source_run_id,
             std::string_view message);

// The memory block of a system prompt: the introduction, a line break and the
// heading, then one line per item ("\n- [kind] text"), lessons, instructions,
// preferences and profile items first and newest first within a kind. The
// lines stop before the first one that would take them past 1500 bytes.
std::string block(std::string_view introduction, std::string_view heading, const std::vector<Item>& items);

// Milliseconds since the epoch on the process clock, 0 before the epoch.
std::uint64_t now_ms();

}  // namespace native_agent_memory
