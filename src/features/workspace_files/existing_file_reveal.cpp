#include "features/workspace_files/api/existing_file_reveal.hpp"

#include <algorithm>
#include <chrono>

namespace native_existing_file_reveal {

namespace {

constexpr std::chrono::seconds kEffectLife{60};
constexpr const char* kRecipient =
    "Local operating system Finder/Explorer only; path, identity and file contents are not sent to the model";
constexpr const char* kWarning =
    "Select this exact existing file in Finder/Explorer. This may launch or foreground the file manager and expose its "
    "name/path and nearby items on screen. Tavlinor reads metadata only, not file contents. The operating system may "
    "independently read contents for thumbnails/indexing or synchronization. No file open/execute, no keys, no "
    "backup. Retained handles may temporarily block editing/renaming on Windows. Identity/namespace checks and OS path "
    "selection are not atomic; a concurrent replacement may change what is displayed. Request acceptance is not proof "
    "of visible selection. No automatic retry or restoration.";

}  // namespace

Status request(const nlohmann::json& args) {
    if (!args.is_object() || !args.empty()) return base::fail(std::string(kArgumentsRefused));
    return base::ok();
}

Effect Effect::create(file_text::Deadline deadline) {
    Effect effect;
    effect.nonce_ = file_text::new_uuid_v4();
    effect.deadline_ = std::min(file_text::now() + kEffectLife, deadline);
    return effect;
}

Status Effect::consume(std::string_view nonce, const file_text::CancelFlag& cancel) {
    if (consumed_ || nonce != nonce_ || cancel.load() || file_text::now() >= deadline_)
        return base::fail(std::string(kExactEffect));
    consumed_ = true;
    return base::ok();
}

Result<nlohmann::json> Effect::summary(std::string_view path) const {
    if (!file_text::valid_utf8(path)) return base::fail(std::string(kUnicodeRequired));
    return nlohmann::json{
        {"nonce", nonce_},
        {"path", std::string(path)},
        {"phase", "effect"},
        {"recipient", kRecipient},
        {"warning", kWarning},
    };
}

}  // namespace native_existing_file_reveal
