#pragma once
// A schema family: one descriptor text that covers one or more tool names.
// The catalogue produces them; the per-run schema registry consumes them.

#include <string>
#include <vector>

namespace native_agent_core::schema {

struct Family {
    std::vector<std::string> names;
    std::string descriptor;

    bool operator==(const Family&) const = default;
};

}  // namespace native_agent_core::schema
