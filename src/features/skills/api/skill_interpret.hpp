#pragma once
// What a skill run must achieve, step by step.

#include <string>
#include <vector>

namespace native_skill_interpret {

// The goal of one step of a skill's plan, in step order.
struct StepCheck {
    std::string goal;                // what the step must achieve, shown to the model
    std::string check;               // how to confirm it; may be empty
    std::vector<std::string> tools;  // tool names that complete the step
};

}  // namespace native_skill_interpret
