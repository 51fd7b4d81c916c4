#pragma once
// The command "native_agent_select_model": the settings window changes the
// active model. Guards in order: the main-window check (the row's caller
// rule, applied by the dispatcher), the settings guard (no run, auxiliary
// chat or quit under way) and the credential-operation flag; then Telegram
// remote tasks are switched off and the selection is made. The key save
// takes the same guards and switches Telegram remote tasks off the same way.

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace native_agent_select_model {

inline constexpr const char* kSettingsBusy = "Finish the active native operation before changing settings";
inline constexpr const char* kCredentialBusy = "Native Telegram credential operation is busy";

// Holds the Telegram connector's credential-operation flag
// (native_telegram_pair_commands::CREDENTIAL_OPERATION) from a successful
// take until it goes away: one credential change at a time, between model
// selection, key saving and the connector's token commands.
class CredentialFlag {
public:
    static Result<CredentialFlag> take();
    CredentialFlag(CredentialFlag&& other) noexcept : held_(other.held_) { other.held_ = false; }
    CredentialFlag& operator=(CredentialFlag&&) = delete;
    ~CredentialFlag();

private:
    CredentialFlag() = default;
    bool held_ = true;
};

// The body of the command, after the caller rule.
Result<nlohmann::json> select_model(const nlohmann::json& request);

}  // namespace native_agent_select_model
