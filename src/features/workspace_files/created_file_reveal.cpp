#include "features/workspace_files/api/created_file_reveal.hpp"

namespace native_created_file_reveal {

Result<Catalog> Catalog::create(std::string_view run_id, std::string_view binding) {
    if (run_id.empty() || binding.empty()) return base::fail(std::string(kBindingRequired));
    Catalog catalog;
    catalog.run_id_ = run_id;
    catalog.binding_ = binding;
    return catalog;
}

}  // namespace native_created_file_reveal
