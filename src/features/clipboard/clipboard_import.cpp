#include "features/clipboard/clipboard_import.hpp"

#include <atomic>
#include <chrono>

#include "base/uuid.hpp"
#include "base/text.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_clipboard_import {

Result<Import> Import::create(const std::string& question, Binding binding) {
    if (base::text::trim(question).empty() || question.size() > 4'096 || question.find('\0') != std::string::npos)
        return base::fail(std::string(kQuestionRequired));
    Import record;
    record.run_id = base::uuid_v4();
    record.nonce = base::uuid_v4();
    record.binding = std::move(binding);
    record.question = question;
    record.deadline = base::mono_now() + std::chrono::seconds(60);
    return record;
}

Status Import::verify(const std::string& given_run_id, const Binding& given, const std::atomic<bool>& cancel) const {
    if (phase == Phase::finished || given_run_id != run_id || !(given == binding) || cancel.load() ||
        !(base::mono_now() < deadline))
        return base::fail(std::string(kExpiredOrChanged));
    return base::ok();
}

nlohmann::json Import::review(const std::string& recipient) const {
    const auto now = base::mono_now();
    const std::int64_t remaining =
        now < deadline ? std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count() : 0;
    nlohmann::json out{{"runId", run_id},       {"nonce", nonce},   {"question", question},
                       {"recipient", recipient}, {"model", binding.model_id},
                       {"phase", phase == Phase::fresh ? "read" : "preview"},
                       {"remainingSeconds", remaining}, {"warning", std::string(kWarning)}};
    if (text) {
        out["text"] = *text;
        out["bytes"] = text->size();
        out["sha256"] = file_text::sha256_hex(*text);
    } else {
        out["text"] = nullptr;
        out["bytes"] = nullptr;
        out["sha256"] = nullptr;
    }
    return out;
}

}  // namespace native_clipboard_import
