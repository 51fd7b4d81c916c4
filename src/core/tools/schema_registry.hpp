#pragma once
// The per-run schema registry. The system prompt names every tool but
// describes few; before using the others the model asks `tool_schema` for up
// to eight exact names, gets the complete descriptors of their families, and
// once the driver has placed that text in the conversation those names become
// the active set. Discovery grants nothing: every call is still prepared,
// checked against policy and approved.
//
//   auto registry = TRY(Registry::create(TRY(native_agent::run_schema_families(...))));
//   auto candidate = TRY(registry.discover(args));     // counts the attempt
//   ... put candidate.text into the conversation; if it fits:
//   registry.commit(std::move(candidate));

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/tools/schema_family.hpp"

namespace native_agent_core::schema {

inline constexpr std::size_t kMaxDescriptorBytes = 4096;
inline constexpr std::size_t kMaxDiscoveries = 3;
inline constexpr std::size_t kMaxRequestedTools = 8;

struct Candidate {
    std::vector<std::string> tools;  // byte-wise ascending, no duplicates
    std::string text;                // at most 4096 bytes
    std::uint8_t version = 0;
};

class Registry {
public:
    static Result<Registry> create(std::vector<Family> families);

    Result<Candidate> discover(const nlohmann::json& args);
    void commit(Candidate candidate);
    // Nothing for the first two calls, then the refusal for every later one.
    Status inactive_attempt();
    // A fresh registry for a sub-agent with `tools` already active, and the
    // metadata text that describes them (empty when no tools are given).
    Result<std::pair<Registry, std::string>> for_sub_agent(const std::vector<std::string>& tools) const;

    bool is_active(std::string_view name) const { return active_.contains(std::string(name)); }
    const std::set<std::string>& active() const { return active_; }
    std::uint8_t version() const { return version_; }

private:
    Registry() = default;
    std::map<std::string, std::string> descriptors_;
    std::set<std::string> active_;
    std::uint8_t discovery_attempts_ = 0;
    std::uint8_t inactive_attempts_ = 0;
    std::uint8_t version_ = 0;
};

}  // namespace native_agent_core::schema
