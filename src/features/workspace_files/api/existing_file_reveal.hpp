#pragma once
// The tool "reveal_existing_file" takes no arguments; the user picks the file
// privately, then approves one file-manager request through a one-shot effect
// whose summary shows the exact path.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_existing_file_reveal {

inline constexpr std::string_view kArgumentsRefused = "reveal_existing_file accepts {} only; user selects path locally";
inline constexpr std::string_view kExactEffect = "Exact fresh effect approval required";
inline constexpr std::string_view kUnicodeRequired = "Unicode path required";

// Only an object without members.
Status request(const nlohmann::json& args);

class Effect {
public:
    // A fresh nonce; the deadline is the earlier of now + 60 s and `deadline`.
    static Effect create(file_text::Deadline deadline);  // the module's `new`
    // Once, with the effect's nonce, not cancelled and before the deadline.
    Status consume(std::string_view nonce, const file_text::CancelFlag& cancel);
    Result<nlohmann::json> summary(std::string_view path) const;

    const std::string& nonce() const { return nonce_; }
    file_text::Deadline deadline() const { return deadline_; }
    bool consumed() const { return consumed_; }

private:
    Effect() = default;
    std::string nonce_;
    file_text::Deadline deadline_{};
    bool consumed_ = false;
};

}  // namespace native_existing_file_reveal
