// The IPC command bodies that the model layer answers.

#include "features/launch/api/agent_select_model.hpp"

void register_providers_commands() { native_agent_select_model::register_commands(); }
