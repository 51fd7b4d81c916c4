#pragma once
// The tool catalogue as the worker uses it: the run's schema families with
// the worker's adjustments, the canonical tool list and the coding note.

#include "features/tools/agent_catalog.hpp"
