#pragma once
// The agent's side of application selection: the user picks one installed
// application in the system's picker, and the tool gets a prepared choice it
// reviews and later launches or focuses. The picker itself belongs to the
// platform's selected-app bridge, installed by the module that builds it
// (`native_selected_app_macos::install_picker`); without one the selection
// fails as a picker script that could not run.
//
//   auto chosen = TRY(native_selected_app_tool_host::Prepared::choose(launch_new, cancel, deadline));
//   card = chosen.summary;  // reviewed until chosen.expires

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace native_selected_app_macos {

inline constexpr std::string_view kRequestFailed = "App verification/request failed; effects may exist, no retry";

// The reviewed application bundle.
struct Bundle {
    std::string path;
    std::string executable;
    std::string identifier;
};

// One application picked and inspected, with its review JSON.
struct Choice {
    Bundle bundle;
    nlohmann::json summary = nlohmann::json::object();
};

using Picker = std::function<Result<Choice>(bool launch_new, const std::shared_ptr<std::atomic<bool>>& cancel,
                                            base::MonoTime deadline)>;
void install_picker(Picker picker);  // empty: none

}  // namespace native_selected_app_macos

namespace native_selected_app_tool_host {

inline constexpr std::string_view kSelectionStopped = "App selection expired/cancelled; no new dispatch";
inline constexpr base::Duration kReviewWindow = std::chrono::seconds(60);

struct Prepared {
    native_selected_app_macos::Choice inner;
    bool launch_new = false;
    nlohmann::json summary;
    base::MonoTime expires{};

    // Stop check, picker, stop check again; the choice is reviewed until the
    // earlier of now + 60 s and `deadline`.
    static Result<Prepared> choose(bool launch_new, const std::shared_ptr<std::atomic<bool>>& cancel,
                                   base::MonoTime deadline);
};

}  // namespace native_selected_app_tool_host
