#pragma once
// The fact graph: what the user has said about people, projects, places,
// dates and tools, as subject-relation-object facts in one JSON file in the
// vault, "native-agent-graph-v1.json", read and written whole. The memory
// update adds and forgets facts after a reply, the worker asks for the facts
// a message mentions, the memory panel lists and deletes them.
//
// Every update (add, forget, the delete command, save) takes one process-wide
// lock around its read-change-write, so two updates at once never lose each
// other's facts. A file that exists but cannot be used is copied aside before
// the first save replaces it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "features/memory/api/fact_line.hpp"

namespace native_agent_graph {

inline constexpr std::string_view kFileName = "native-agent-graph-v1.json";
inline constexpr std::string_view kCannotEncode = "Cannot encode the knowledge graph";
inline constexpr std::string_view kCannotWrite = "Cannot write the knowledge graph";

struct Fact {
    std::string id;
    std::string subject;
    std::string relation;
    std::string object;
    std::uint64_t updated_at = 0;  // ms since the epoch
};
TAVLINOR_RECORD(Fact, json::field("id", &Self::id), json::field("subject", &Self::subject),
                json::field("relation", &Self::relation), json::field("object", &Self::object),
                json::field("updatedAt", &Self::updated_at));

// The facts in file order; a missing or unusable file reads as none.
std::vector<Fact> load(const std::filesystem::path& root);
Status save(const std::filesystem::path& root, const std::vector<Fact>& facts);
// Display lines of the facts created or whose object changed.
Result<std::vector<std::string>> add(const std::filesystem::path& root, const std::vector<Triple>& triples);
// Display lines of the facts the message's words remove.
Result<std::vector<std::string>> forget(const std::filesystem::path& root, std::string_view message);
// "HOST_CONTEXT: …" and the facts the message mentions, newest first, at most
// 700 bytes of lines; none when nothing matches.
std::optional<std::string> context(const std::filesystem::path& root, std::string_view message);

// The delete command's body: true when a fact with this id went away.
Result<bool> remove(const std::filesystem::path& root, std::string_view id);
// The list command's body: sorted by subject (bytes), then newest first.
std::vector<Fact> listed(const std::filesystem::path& root);

}  // namespace native_agent_graph
