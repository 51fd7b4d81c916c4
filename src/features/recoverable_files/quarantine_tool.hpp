#pragma once
// The agent's road to the file quarantine: quarantine only (never restore),
// bound to the Main run that prepared it and to the digest the model named.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/recoverable_files/file_quarantine.hpp"

namespace native_quarantine_tool {

// Reads the exact arguments and returns the folder label.
Result<std::string> folder(const nlohmann::json& args);

class Prepared {
public:
    static Result<Prepared> prepare(const std::string& host_root, const nlohmann::json& args, std::string_view run_id,
                                    const file_text::CancelFlag& cancel, file_text::Deadline deadline);
    nlohmann::json summary() const;
    Result<nlohmann::json> execute(std::string_view run_id, const file_text::CancelFlag& cancel,
                                   file_text::Deadline deadline) &&;

    Prepared(Prepared&&) = default;
    Prepared& operator=(Prepared&&) = default;

private:
    Prepared(native_file_quarantine::Prepared inner) : inner_(std::move(inner)) {}
    native_file_quarantine::Prepared inner_;
    std::string run_;
};

}  // namespace native_quarantine_tool
