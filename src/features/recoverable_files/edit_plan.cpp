#include "features/recoverable_files/api/edit_plan.hpp"

#include "features/workspace_files/api/file_text.hpp"
#include "base/utf8.hpp"

namespace native_edit_plan {

const char* to_string(EditPlanError e) {
    switch (e) {
        case EditPlanError::EmptyScope: return "EmptyScope";
        case EditPlanError::InvalidUtf8: return "InvalidUtf8";
        case EditPlanError::TooLarge: return "TooLarge";
        case EditPlanError::EmptyNeedle: return "EmptyNeedle";
        case EditPlanError::NotFound: return "NotFound";
        case EditPlanError::Ambiguous: return "Ambiguous";
        case EditPlanError::NoChange: return "NoChange";
        case EditPlanError::VersionConflict: return "VersionConflict";
        case EditPlanError::ScopeMismatch: return "ScopeMismatch";
    }
    return "NotFound";
}

std::expected<ExactEditPlan, EditPlanError> ExactEditPlan::prepare(std::string_view scope, std::string_view snapshot,
                                                                   std::string_view old_text,
                                                                   std::string_view new_text) {
    using E = EditPlanError;
    if (scope.empty()) return std::unexpected(E::EmptyScope);
    if (snapshot.size() > kLimit || old_text.size() > kLimit || new_text.size() > kLimit)
        return std::unexpected(E::TooLarge);
    if (!file_text::valid_utf8(snapshot)) return std::unexpected(E::InvalidUtf8);
    if (old_text.empty()) return std::unexpected(E::EmptyNeedle);
    std::size_t p = snapshot.find(old_text);
    if (p == std::string_view::npos) return std::unexpected(E::NotFound);
    std::size_t c = base::utf8::decode(snapshot, p).length;
    if (snapshot.find(old_text, p + c) != std::string_view::npos) return std::unexpected(E::Ambiguous);
    if (old_text == new_text) return std::unexpected(E::NoChange);
    std::size_t size = snapshot.size() - old_text.size() + new_text.size();
    if (size > kLimit) return std::unexpected(E::TooLarge);
    ExactEditPlan plan;
    plan.candidate_.reserve(size);
    plan.candidate_.append(snapshot.substr(0, p));
    plan.candidate_.append(new_text);
    plan.candidate_.append(snapshot.substr(p + old_text.size()));
    plan.scope_ = std::string(scope);
    plan.snapshot_ = std::string(snapshot);
    return plan;
}

std::expected<std::string, EditPlanError> ExactEditPlan::into_candidate(std::string_view scope,
                                                                        std::string_view snapshot) && {
    if (scope != scope_) return std::unexpected(EditPlanError::ScopeMismatch);
    if (snapshot != snapshot_) return std::unexpected(EditPlanError::VersionConflict);
    return std::move(candidate_);
}

}  // namespace native_edit_plan
