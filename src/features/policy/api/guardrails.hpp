#pragma once
// The user's guardrails as other features use them: the record, the gate that
// applies the permission mode to one tool call, the untrusted-content rule
// for command and process, and the model check of a step against the rules.

#include "features/policy/guardrails.hpp"
