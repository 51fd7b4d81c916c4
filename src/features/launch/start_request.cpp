#include "features/launch/api/start_request.hpp"

#include "features/providers/api/agent_image.hpp"

namespace base::json {

Status Codec<native_agent::ImageRequestSet>::read(Reader& reader, native_agent::ImageRequestSet& out) {
    Value value = TRY(reader.value());
    if (!native_agent_image::is_image_request_set(value)) return fail(reader.error(native_agent::kImageSetMismatch));
    out.value = std::move(value);
    return ok();
}

}  // namespace base::json

namespace native_agent {

bool NativeStartRequest::ordinary_text() const {
    const bool flags[] = {clipboardImportRequested, desktopPressConsent,    desktopSequenceConsent,
                          semanticActionConsent,    typedKeyConsent,        observationModelConsent,
                          desktopScrollConsent,     desktopClickConsent,    visualProposalConsent,
                          visualDoubleConsent,      visualRightConsent,     visualDragConsent,
                          desktopTextConsent,       clipboardWriteConsent,  windowFocusConsent,
                          selectedTextCopyConsent,  desktopTextInsertionConsent, captureConsent};
    for (bool f : flags)
        if (f) return false;
    return attachments.empty() && taskFileNames.empty() && routineReadFiles.empty() && !image && !petReplyReceipt &&
           !desktopActionLimit && !lane;
}

Result<std::uint8_t> NativeStartRequest::validated_desktop_limit() const {
    if (desktopActionLimit && !desktopSequenceConsent) return base::fail(kLimitNeedsSequence);
    const std::uint8_t limit = desktopActionLimit.value_or(3);
    if (limit < 1 || limit > 8) return base::fail(kLimitRange);
    return limit;
}

Result<NativeStartRequest> read_start_request(const Json& value) {
    return base::json::read_request<NativeStartRequest>(value);
}

Result<NativeWorkerStartRequest> read_worker_start_request(const Json& value) {
    return base::json::read_request<NativeWorkerStartRequest>(value);
}

}  // namespace native_agent
