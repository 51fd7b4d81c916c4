#pragma once
// The agent tool "workspace_find": its argument rules, the prepared search
// that the pending approval owns (holding the opened Documents or Downloads
// folder), its approval card and its result object.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/workspace_files/api/file_text.hpp"
#include "features/workspace_files/api/folder_search.hpp"

namespace native_folder_search_tool {

// The folder word, "documents" or "downloads", after every argument rule.
Result<std::string> folder_argument(const nlohmann::json& args);

class PreparedSearch {
public:
    static Result<PreparedSearch> prepare(std::string_view host_folder, std::string_view turn,
                                          const nlohmann::json& args);
    nlohmann::json approval_summary() const;
    // Consumes the record; the folder's descriptor is closed whatever the outcome.
    Result<nlohmann::json> execute(std::string_view turn, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline) &&;

    PreparedSearch(PreparedSearch&&) = default;
    PreparedSearch& operator=(PreparedSearch&&) = default;

private:
    explicit PreparedSearch(native_folder_search::platform::Scope scope) : scope_(std::move(scope)) {}
    native_folder_search::platform::Scope scope_;
    std::string turn_;
    std::string query_;
    std::string folder_;
};

}  // namespace native_folder_search_tool
