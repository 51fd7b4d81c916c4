#pragma once
// The pointer reviews of a run: a click or drag waits on the run's review
// channel until the user chose, or exactly confirmed, its point on the
// reviewed frame; a model-proposed click's frame leaves the machine only after
// its own review; and the one-shot desktop continuation a fresh observation
// leaves for the next desktop action.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/poisonable.hpp"
#include "core/run/run_record.hpp"

namespace native_agent_core {

struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The point the user selected (nothing when denied).
Result<std::optional<Point>> review_click(NativeRun& run, Json payload, MonoTime deadline);
Status decide_click_button(NativeRun& run, std::string_view action_id, std::uint32_t x, std::uint32_t y,
                           std::string_view button);
Status decide_drag(NativeRun& run, std::string_view action_id, Point start, Point end);

// Allow or deny sending the reviewed frame to the model ("desktop_click_model_transmit").
Result<bool> review_visual_transmission(NativeRun& run, Json payload, MonoTime deadline);

// The run's one-shot desktop continuation: the tool it was left for and until when.
struct DesktopContinuation {
    base::Poisonable<std::optional<std::pair<std::string, MonoTime>>> next;
};
// Takes the continuation: false when there is none, a refusal when it is for
// another tool or has expired (it is gone either way).
Result<bool> take_desktop_continuation(NativeRun& run, std::string_view tool);

}  // namespace native_agent_core
