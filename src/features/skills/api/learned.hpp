#pragma once
// The skills the user taught by recording, as an agent run's prompt names
// them. No skill store is built yet: no message names a learned skill and
// the list is empty.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace native_skill_interpret {

struct LearnedSkill {
    std::string id;
    std::string title;
};

// True when the message names a learned skill.
bool names_skill(const std::filesystem::path& vault, std::string_view message);
// Up to `limit` learned skills that have a usable draft.
std::vector<LearnedSkill> learned(const std::filesystem::path& vault, std::size_t limit);

}  // namespace native_skill_interpret
