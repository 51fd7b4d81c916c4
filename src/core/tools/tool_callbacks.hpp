#pragma once
// What the run hands a tool for one call besides its arguments: callbacks the
// tool calls while it executes. An effect re-check confirms, right before an
// effect and again after every wait inside the tool (a user review, a polling
// pause, a chunk of a stream), that this run may still have the effect now;
// some also return what the effect needs (an API key, the provider binding).
// A refusal is a message the tool returns unchanged as its failure, with no
// effect after it; nothing is retried.
//
//   Result<Json> execute(const ExecCall& call) && override {
//       const ToolCallbacks* run = call.run.callbacks();
//       if (!run) return base::fail(...);                  // the run hands none
//       std::string key = TRY(run->image_generation_effect_check());
//       ... send ...
//   }
//
// The execute router builds the callbacks for one call, from the run and the
// call's own values (its grant, the run id, the step deadline), and drops them
// when the tool's execution returns. Every callback is synchronous and may be
// called from a thread the tool starts while its execution lasts.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_agent {

// The wait requests of a prepared browser action (a wait is allowed only in a
// new direct main run whose provider is unchanged).
struct BrowserWaits {
    bool text = false;
    bool title = false;
    bool selector = false;
    bool url = false;
    bool any() const { return text || title || selector || url; }
};

// The shape of an approved skill plan, from which the run derives the grants
// its skill steps re-check.
struct SkillStepPlan {
    base::MonoTime deadline{};  // the skill run's own deadline
    bool drag = false;          // a drag step
    bool click_steps = false;   // click-type steps
    bool key_steps = false;
    bool scroll_steps = false;
    bool fresh_input = false;   // a step that inserts fresh text
    bool opens_url = false;
};

struct ImageEditClearance {
    std::string api_key;
    std::string binding;  // the current delegation binding
};

// A re-check that a tool keeps and hands on to the operations it starts.
using SharedEffectCheck = std::shared_ptr<const std::function<Status()>>;

class ToolCallbacks {
public:
    virtual ~ToolCallbacks() = default;

    // Media: each answers the key the request is sent with.
    virtual Result<std::string> image_generation_effect_check() const = 0;
    virtual Result<std::string> music_effect_check() const = 0;
    virtual Result<std::string> video_effect_check() const = 0;
    virtual Result<ImageEditClearance> image_edit_effect_check() const = 0;
    // The model label and provider binding the schedule was approved with.
    virtual Status schedule_effect_check(std::string_view approved_model, std::string_view approved_binding) const = 0;
    virtual Status calendar_effect_check() const = 0;
    // Built once for the prepared browser action (its wait requests).
    virtual SharedEffectCheck browser_effect_check(BrowserWaits waits) const = 0;
    virtual Status desktop_click_effect_check() const = 0;
    virtual Status delegate_effect_check() const = 0;
    virtual Status semantic_effect_check() const = 0;
    virtual Status semantic_tab_close_effect_check() const = 0;
    virtual Status viewer_capture_effect_check() const = 0;
    // The screen capture tool: at its start, before each capture and before it
    // uses the captures.
    virtual Status capture_effect_check() const = 0;
    // Built once for the approved skill plan, with the grants the run derives from it.
    virtual SharedEffectCheck skill_step_effect_check(const SkillStepPlan& plan) const = 0;
};

}  // namespace native_agent
