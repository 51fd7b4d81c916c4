#pragma once
// The tool "clipboard_write": prepared as a reviewed write bound to the run's
// provider, executed after a second, private review of the full text, and
// handed to the worker's one-shot clipboard write. The routers call these two
// for the ClipboardWrite family, after their common checks.

#include "features/tools/api/routers.hpp"

namespace native_agent::clipboard_write_tool {

inline constexpr std::string_view kObjectRequired = "Exact clipboard text object required";
inline constexpr std::string_view kOnlyText = "Clipboard write accepts only text";
inline constexpr std::string_view kTextMissing = "Clipboard text missing";
inline constexpr std::string_view kProviderChanged = "Original clipboard proposal provider changed";
inline constexpr std::string_view kNonceMissing = "Private clipboard nonce missing";
inline constexpr std::string_view kDenied = "Clipboard replacement denied; nothing written";
inline constexpr std::string_view kRecipientChanged = "Clipboard proposal recipient changed";

Result<std::unique_ptr<PreparedAction>> prepare(const PrepareContext& ctx, const Json& args, std::string_view run_id);

// Consumes the prepared write whatever the outcome.
Result<Json> execute(ExecuteContext& ctx, PolicyPrepared& call, std::string_view run_id, const CancelFlag& cancel,
                     MonoTime deadline);

}  // namespace native_agent::clipboard_write_tool
