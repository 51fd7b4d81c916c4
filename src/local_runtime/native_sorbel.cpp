#include "local_runtime/native_sorbel.hpp"

namespace native_sorbel::backend {

Result<bool> selected() { return false; }

std::string fingerprint() { return "disabled"; }

std::optional<Session> take_parked() { return std::nullopt; }

void park(Session) {}

}  // namespace native_sorbel::backend
