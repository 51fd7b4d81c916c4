// The IPC command bodies that the model layer answers.

#include "launch/native_agent_select_model.hpp"

void register_providers_commands() { native_agent_select_model::register_commands(); }
