// The document viewer's stages (source, screen, save, receipt), each allowed or
// denied by the user.

#include "features/documents/api/viewer_review.hpp"

#include <algorithm>
#include <array>

#include "core/run/review_channel.hpp"

namespace native_agent_core {

using review::str;

namespace {
constexpr std::string_view kUnknownViewer = "Unknown viewer approval";
constexpr std::array<std::string_view, 4> kViewerTools = {
    "document_viewer_source_local", "document_viewer_screen_local", "document_viewer_save_local",
    "document_viewer_receipt_local"};
}  // namespace

Result<bool> review_document_viewer(NativeRun& run, std::string_view tool, Json args, MonoTime deadline) {
    if (run.kind == RunKind::worker) return base::fail(str(kOtherSurface));
    if (std::find(kViewerTools.begin(), kViewerTools.end(), tool) == kViewerTools.end())
        return base::fail(str(kUnknownViewer));
    return review::allow_or_deny(run, true, tool, std::move(args), deadline,
                                 {kApprovalStateUnavailableShort, kAnotherApprovalIsPending});
}

}  // namespace native_agent_core
