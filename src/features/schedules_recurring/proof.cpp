#include "features/schedules_recurring/api/proof.hpp"

#include "features/schedules_once/api/proof.hpp"

namespace native_recurring_commands {

Status verify(const types::StoragePaths& paths, const native_recurring_store::Proof& proof) {
    const std::string current = TRY(native_once_schedule_commands::model(paths));
    const std::string bound = TRY(native_once_schedule_commands::binding(paths, current));
    if (current != proof.model_id || bound != proof.provider_binding) return base::fail(kBindingChanged);
    if (proof.claim_check) TRY(proof.claim_check(paths));
    return base::ok();
}

Status verify_execution(const types::StoragePaths& paths, const native_recurring_store::Proof& proof) {
    return verify(paths, proof);
}

}  // namespace native_recurring_commands
