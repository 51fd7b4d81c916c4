#pragma once
// The read-argument check of a Documents/Downloads file read: the folder kind
// and relative path, optionally with the complete offset/limit/digest tuple.
// The read itself lives with the external-read tool.

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_external_read {

enum class Folder { documents, downloads };

struct Arguments {
    Folder folder;
    std::string path;
};

Result<Arguments> arguments(const nlohmann::json& request);

}  // namespace native_external_read

namespace native_existing_file_reveal {

// The user's choice of an existing file: exactly {"folder", "path"}.
Status choice(const nlohmann::json& value);

}  // namespace native_existing_file_reveal
