#pragma once
// One agent model call: choosing the back end of the selected model (a helper
// Mac, the cloud, the NPU, a local vision server, the local text server or
// the coding model), checking every precondition of that back end, then
// sending exactly one request or refusing before anything is sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/local_runtime/api/local_vision.hpp"
#include "features/local_runtime/api/sorbel.hpp"
#include "platform/profile.hpp"
#include "features/providers/api/agent_provider.hpp"
#include "core/vault/storage_paths.hpp"

namespace native_agent_provider {

// A helper Mac reached through a local tunnel (the compute cluster fills it).
struct HelperLane {
    std::uint16_t port = 0;
    std::string key;
    std::string certificate;  // DER
};

// The provider session of one lane of calls, kept between its calls. The
// caller holds it exclusively for the duration of a call.
struct NativeProviderSession {
    std::optional<HelperLane> helper_lane;
    std::optional<native_sorbel::backend::Session> npu_session;
    std::shared_ptr<native_local_vision::Server> vision_server;
    std::optional<native_mac_vision::Server> mlx_vision_server;
    TextSink delta_sink;
    TextSink second_sink;  // held for the session's owner
    bool coding_model = false;
    std::uint8_t coding_slot = 0;
    bool big_model = false;
    std::uint8_t text_slot = 0;

    NativeProviderSession() = default;
    NativeProviderSession(NativeProviderSession&&) = default;
    NativeProviderSession& operator=(NativeProviderSession&&) = default;
    // Parks the NPU session and the MLX vision server for the next session.
    ~NativeProviderSession();
};

using Instant = std::chrono::steady_clock::time_point;

struct InferenceRequest {
    std::optional<Instant> observation_deadline;
    types::StoragePaths paths;
    const std::atomic<bool>* installing = nullptr;  // a model installation is running
    std::vector<Json> messages;
    CancelFlag cancel;
    std::optional<std::string> expected_model;
    std::optional<std::string> expected_provider;
    std::function<Status()> scope_boundary;
    platform::Profile profile = platform::profile();
};

// The experimental flag of a local binding: the same value where a binding is
// made and where it is checked, so a bound local run never fails on it alone.
bool binding_experimental_gguf(std::string_view model_id, platform::Profile profile = platform::profile());
// The fingerprint a run, schedule, workflow or approval binds to.
std::string bound_provider_fingerprint(std::string_view model_id, const std::optional<std::string>& api_key,
                                       platform::Profile profile = platform::profile());

// The observation check of an approved screen observation that may travel
// with the call, installed by the run state. With a deadline and no check
// installed the call is refused (nothing may leave unchecked).
using ObservationCheck = std::function<Status(const types::StoragePaths&, std::string_view model_id,
                                              const std::optional<std::string>& expected_provider, Instant deadline,
                                              const CancelFlag& cancel)>;
void set_observation_check(ObservationCheck check);

Result<Json> infer_native_agent_selected(const InferenceRequest& request, NativeProviderSession& session);
// Marks the local runtime busy for the whole call.
Result<Json> infer_native_agent_with_scope_boundary(const InferenceRequest& request, NativeProviderSession& session);
Result<Json> infer_native_agent_with_expected_provider(InferenceRequest request, NativeProviderSession& session);

// Set while the coding model could not serve a big-model session; cleared 60 s later.
std::atomic<bool>& big_failed();

}  // namespace native_agent_provider
