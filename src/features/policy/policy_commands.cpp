// Every IPC command body of the run-policy subsystem is attached here.

#include "features/policy/guardrails.hpp"
#include "features/policy/policy_upgrade_commands.hpp"

void register_policy_commands() {
    native_guardrails::register_commands();
    native_policy_upgrade_commands::register_commands();
}
