#pragma once
// One fact of the fact graph as text: a (subject, relation, object) triple,
// read from the part of a FACT line after its keyword, and the text rules
// the graph compares by. The graph store itself is the launch side's; the
// memory reply parser reads FACT lines with `fact_line`.

#include <optional>
#include <string>
#include <string_view>

namespace native_agent_graph {

struct Triple {
    std::string subject;
    std::string relation;  // may be empty: "subject: object"
    std::string object;

    bool operator==(const Triple&) const = default;
};

// White-space runs joined by one blank, outer white space gone, the first 80
// characters kept, trimmed again.
std::string clean(std::string_view text);

// "subject | object" or "subject | relation | object", each part cleaned; none
// for another number of parts, an empty part or a part reading "none".
std::optional<Triple> fact_line(std::string_view text);

// Equal once both are lower-cased (full Unicode lower case).
bool same(std::string_view a, std::string_view b);

// "subject · relation: object", or "subject: object" with no relation.
std::string display(const Triple& triple);

}  // namespace native_agent_graph
