#pragma once
// The task-file and routine-read scopes as a run pass settles them with the
// user: the previews, their approval summaries, the grants they yield and the
// receipts that stand in for one approval of one scoped step.

#include "features/policy/routine_read_scope.hpp"
#include "features/policy/task_scope_host.hpp"
