// Every IPC command body of the run-policy subsystem is attached here.

#include "policy/native_guardrails.hpp"

void register_policy_commands() {
    native_guardrails::register_commands();
}
