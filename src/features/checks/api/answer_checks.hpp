#pragma once
// What the run driver calls of the answer checks: request classifiers, the
// host notes of the opening, final-answer tests and texts, the answer audit,
// the conversation byte charge and the projection of tool results.

#include "features/checks/answer_audit.hpp"
#include "features/checks/byte_budget.hpp"
#include "features/checks/date_notes.hpp"
#include "features/checks/final_answer_checks.hpp"
#include "features/checks/host_notes.hpp"
#include "features/checks/language.hpp"
#include "features/checks/request_classifiers.hpp"
#include "features/checks/text.hpp"
#include "features/checks/tool_result_projection.hpp"
