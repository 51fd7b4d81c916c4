#pragma once
// The one measure of a conversation against a byte budget (every message's
// content length plus 64), for the features that charge model input.

#include "features/checks/byte_budget.hpp"
