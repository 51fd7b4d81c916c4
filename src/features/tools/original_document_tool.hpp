#pragma once
// The tool "open_existing_document": the model asks with no arguments; the
// user picks an existing Documents/Downloads file in a private review, the
// file is pinned, and it opens only after a second review of the exact file
// and app. The routers call these two for the OriginalDocument family, after
// their common checks.

#include "features/tools/api/routers.hpp"

namespace native_agent::original_document_tool {

inline constexpr std::string_view kEmptyOnly = "Original document tool accepts {} only; user selects privately";
inline constexpr std::string_view kEffect =
    "Separate private existing-file selection and exact original-document/system-app open approval; no model path or "
    "contents";
inline constexpr std::string_view kSelectNotice =
    "Choose an exact existing Documents/Downloads txt/md/csv/json (Mac also PDF). This first consent inspects local "
    "path/file metadata and supported system app identity only. No file contents sent to model. A second exact "
    "original-file/app approval is required before opening; this is not Finder/Explorer reveal or immutable-copy "
    "opening.";
inline constexpr std::string_view kSelectionDenied = "Private original-file selection denied";
inline constexpr std::string_view kHostFolder = "Host folder unavailable";
inline constexpr std::string_view kTargetUnavailable = "Exact original metadata target unavailable";
inline constexpr std::string_view kProviderChanged = "Document-open provider changed";

Result<std::unique_ptr<PreparedAction>> prepare(const PrepareContext& ctx, const Json& args);

// Consumes the prepared call whatever the outcome.
Result<Json> execute(ExecuteContext& ctx, PolicyPrepared& call, std::string_view run_id, const CancelFlag& cancel,
                     MonoTime deadline);

}  // namespace native_agent::original_document_tool
