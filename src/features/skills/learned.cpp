#include "features/skills/api/learned.hpp"

namespace native_skill_interpret {

bool names_skill(const std::filesystem::path&, std::string_view) { return false; }

std::vector<LearnedSkill> learned(const std::filesystem::path&, std::size_t) { return {}; }

}  // namespace native_skill_interpret
