#pragma once
// Learned playbooks as an agent run uses them: the playbook whose phrases fit
// the request best, the mark that the run used it, and the note the model
// gets. The playbook store is not built yet: nothing ever matches.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/storage_paths.hpp"

namespace native_agent_playbook {

struct Playbook {
    std::string id;
    std::string title;
    std::vector<std::string> steps;
};

std::optional<Playbook> best_match(const types::StoragePaths& paths, std::string_view message);
void mark_used(const types::StoragePaths& paths, std::string_view run_id, std::string_view playbook_id);
// "HOST_PLAYBOOK: A past task of this kind (" title words ") worked with these
// steps. ..." a line feed, then the steps numbered from 1, one a line.
std::string note(const Playbook& playbook);

}  // namespace native_agent_playbook
