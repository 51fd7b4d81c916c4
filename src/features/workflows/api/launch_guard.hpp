#pragma once
// The binding of a reviewed workflow launch. A launch whose guard carries a
// step sequence runs the steps one after another; without one it is an
// ordinary run that still re-checks the guard before each model call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_workflow_commands {

struct ExecutionStep {
    std::uint64_t index = 0;  // the step's position in the saved workflow
    std::string title;
    std::string message;  // the step's user message
};

struct LaunchGuard {
    std::optional<std::vector<ExecutionStep>> steps;
    // Fails when the launch's source, provider, model, profile or policy changed.
    std::function<Status(const types::StoragePaths&)> verifier;
    // The provider binding the launch was reviewed for (none: not recorded).
    std::optional<std::string> provider_binding;

    Status verify(const types::StoragePaths& paths) const { return verifier ? verifier(paths) : base::ok(); }
    bool has_sequence() const { return steps.has_value(); }
    const std::vector<ExecutionStep>& execution_steps() const {
        static const std::vector<ExecutionStep> none;
        return steps ? *steps : none;
    }
    // The guard of one step: the same binding, without a sequence of its own;
    // an index that is not among the guard's steps is refused.
    Result<LaunchGuard> for_execution_step(std::uint64_t index) const {
        bool known = false;
        for (const auto& step : execution_steps()) known = known || step.index == index;
        if (!known) return base::fail(std::string("Workflow step is not part of this reviewed launch"));
        return LaunchGuard{std::nullopt, verifier, provider_binding};
    }
};

}  // namespace native_workflow_commands
