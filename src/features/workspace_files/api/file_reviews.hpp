#pragma once
// The local file reviews of a run: revealing one of the files it created, and
// the select and effect phases of opening or revealing an existing file the
// user picks ("open_document_local", "reveal_existing_local").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run/run_record.hpp"

namespace native_agent_core {

struct CreatedSelection {
    std::uint64_t index = 0;
    std::string nonce;
};

Result<std::optional<CreatedSelection>> review_created_reveal(NativeRun& run, const std::vector<Json>& choices,
                                                              MonoTime deadline);
Status decide_created_reveal(NativeRun& run, std::string_view action_id, std::uint64_t index, std::string_view nonce,
                             bool consent);

// The selected choice of the phase (nothing when denied).
Result<std::optional<Json>> review_local_file(NativeRun& run, std::string_view tool, Json args, MonoTime deadline);
Status decide_local_file(NativeRun& run, std::string_view tool, std::string_view action_id, std::string_view phase,
                         std::string_view nonce, std::optional<Json> choice, bool confirmed);

}  // namespace native_agent_core
