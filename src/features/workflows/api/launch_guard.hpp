#pragma once
// The binding of a reviewed workflow launch. A launch whose guard carries a
// step sequence runs the steps one after another; without one it is an
// ordinary run that still re-checks the guard before each model call.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_workflow_commands {

struct ExecutionStep {
    std::string title;
    std::string message;  // the step's user message
};

struct LaunchGuard {
    std::optional<std::vector<ExecutionStep>> steps;
    // Fails when the launch's source, provider, model, profile or policy changed.
    std::function<Status(const types::StoragePaths&)> verifier;

    Status verify(const types::StoragePaths& paths) const { return verifier ? verifier(paths) : base::ok(); }
    bool has_sequence() const { return steps.has_value(); }
    const std::vector<ExecutionStep>& execution_steps() const {
        static const std::vector<ExecutionStep> none;
        return steps ? *steps : none;
    }
    // The guard of one step: the same binding, without a sequence of its own.
    LaunchGuard for_execution_step() const { return *this; }
};

}  // namespace native_workflow_commands
