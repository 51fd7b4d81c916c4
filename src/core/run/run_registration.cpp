// What the run state wires into the application at start-up: the check that
// every model request carrying an approved screen observation passes last.

#include "core/ipc/ipc.hpp"
#include "features/providers/api/continuation_model.hpp"

namespace native_agent_core {
namespace {

const ipc::Registration registered([](ipc::Registry&) { native_continuation_model::install_observation_check(); });

}  // namespace
}  // namespace native_agent_core
