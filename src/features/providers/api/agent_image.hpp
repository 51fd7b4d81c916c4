#pragma once
// The run's text attachments and request images, for the launchers and the
// worker that complete each model input with them.

#include "features/providers/agent_image.hpp"
