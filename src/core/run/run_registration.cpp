// What the run state wires into the application at start-up: the check that
// every model request carrying an approved screen observation passes last.

#include "features/providers/api/continuation_model.hpp"

namespace native_agent_core {

void register_run_commands() { native_continuation_model::install_observation_check(); }

}  // namespace native_agent_core
