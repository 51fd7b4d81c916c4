#pragma once
// The single rule by which an exact text edit becomes new file content: the
// old text must occur exactly once, byte for byte, and the edit must change
// something. The plan binds its candidate to the scope string and the exact
// snapshot it was computed from.

#include <expected>
#include <string>
#include <string_view>

namespace native_edit_plan {

inline constexpr std::size_t kLimit = 1'048'576;

enum class EditPlanError {
    EmptyScope,
    InvalidUtf8,
    TooLarge,
    EmptyNeedle,
    NotFound,
    Ambiguous,
    NoChange,
    VersionConflict,
    ScopeMismatch,
};
const char* to_string(EditPlanError e);

class ExactEditPlan {
public:
    static std::expected<ExactEditPlan, EditPlanError> prepare(std::string_view scope, std::string_view snapshot,
                                                               std::string_view old_text, std::string_view new_text);
    std::expected<std::string, EditPlanError> into_candidate(std::string_view scope, std::string_view snapshot) &&;

    ExactEditPlan(ExactEditPlan&&) = default;
    ExactEditPlan& operator=(ExactEditPlan&&) = default;

private:
    ExactEditPlan() = default;
    std::string scope_, snapshot_, candidate_;
};

}  // namespace native_edit_plan
