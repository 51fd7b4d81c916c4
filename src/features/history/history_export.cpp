#include "features/history/api/history_export.hpp"

#include "base/digest.hpp"


#include <string>

namespace native_history_export {

using base::sha256_hex;

Status with_snapshot_tokens(nlohmann::json& history) {
    auto runs = history.is_object() ? history.find("runs") : history.end();
    if (!history.is_object() || runs == history.end() || !runs->is_array())
        return base::fail(std::string(kInvalidResponse));
    for (auto& run : *runs) {
        if (!run.is_object()) return base::fail(std::string(kInvalidRecord));
        run.erase("snapshotToken");
        std::string text;
        try {
            text = run.dump();  // keys in byte order
        } catch (const nlohmann::json::exception&) {
            return base::fail(std::string(kCannotBind));
        }
        run["snapshotToken"] = sha256_hex(text);
    }
    return base::ok();
}

}  // namespace native_history_export
