// What the history subsystem wires in at start-up: every settings change first
// withdraws the consent to use history as a memory source.

#include "core/ipc/ipc.hpp"
#include "core/run/run_slot.hpp"
#include "features/history/api/history_memory.hpp"

namespace native_history_memory {
namespace {

const ipc::Registration registered([](ipc::Registry&) { native_agent::add_settings_step(&revoke); });

}  // namespace
}  // namespace native_history_memory
