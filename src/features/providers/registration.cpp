// What the model layer wires in at start-up: the check that every model
// request carrying an approved screen observation passes last.

#include "core/ipc/ipc.hpp"
#include "features/providers/api/continuation_model.hpp"

namespace native_continuation_model {
namespace {

const ipc::Registration registered([](ipc::Registry&) { install_observation_check(); });

}  // namespace
}  // namespace native_continuation_model
