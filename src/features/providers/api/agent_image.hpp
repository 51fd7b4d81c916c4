#pragma once
// What a run may carry besides its message: one small text attachment and up
// to two PNG images sent only with the user's explicit consent, re-encoded by
// the host (pixels only) within fixed budgets before they leave the machine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace native_screenshot_image {

struct NormalizedScreenshot {
    std::string data_url;  // "data:image/png;base64," + the re-encoded PNG
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Checks the header and dimensions, decodes within the memory budget and
// re-encodes the pixels into a fresh PNG of at most 614400 bytes.
Result<NormalizedScreenshot> validate(std::string_view png_base64);

}  // namespace native_screenshot_image

namespace native_agent_attachments {

struct TextAttachment {
    std::string name;
    std::string text;
};

class Documents {
public:
    static Result<Documents> validate(const std::vector<TextAttachment>& attachments);
    // Reads the start request's "attachments" value (strict members).
    static Result<Documents> validate_json(const nlohmann::json& attachments);
    // Inserts the untrusted-documents message just before the current user request.
    Result<std::vector<nlohmann::json>> for_provider(std::vector<nlohmann::json> messages, std::size_t index) const;
    const nlohmann::json& items() const { return items_; }

private:
    nlohmann::json items_ = nlohmann::json::array();
};

}  // namespace native_agent_attachments

namespace native_agent_image {

struct ImageRequest {
    std::string name;
    std::string png_base64;
    std::string provider;
    std::string model;
    bool send_confirmed = false;
};

// True when `set` is one image request object or an array of them (the form
// a start request accepts; the images themselves are checked later).
bool is_image_request_set(const nlohmann::json& set);

struct ImageInput {
    std::vector<std::string> images;  // PNG data URLs
    std::string model;                // the model the consent covers

    static Result<std::optional<ImageInput>> validate(const std::optional<ImageRequest>& request,
                                                      std::string_view selected_model);
    // `set`: null, one request object or an array of them.
    static Result<std::optional<ImageInput>> validate_set(const nlohmann::json& set, std::string_view selected_model);
    static Result<std::vector<nlohmann::json>> for_provider(const std::optional<ImageInput>& input,
                                                            std::vector<nlohmann::json> messages, std::size_t position,
                                                            std::string_view request_model);
    static Result<ImageInput> with_observation(const std::optional<ImageInput>& input, std::string_view observation_url,
                                               std::string_view selected_model, bool local_model);
    static Result<std::string> for_edit(const std::optional<ImageInput>& input, std::size_t position,
                                        std::string_view request_model);
};

}  // namespace native_agent_image
