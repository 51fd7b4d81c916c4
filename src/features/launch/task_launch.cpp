// The four launchers of runs that no main-window message starts. One
// sequence serves all four: text check, storage paths, the source's own
// re-verification, the workspace, the (empty) attachments and image, the run
// record, the slot claim under ACTIVE, then the worker. Everything that reads
// files or the network happens before ACTIVE is taken.

#include "features/launch/api/task_launch.hpp"

#include "base/uuid.hpp"
#include "core/quit/shutdown.hpp"
#include "core/run/run_slot.hpp"
#include "core/vault/state.hpp"
#include "features/launch/api/origin.hpp"
#include "features/launch/api/run_start.hpp"
#include "features/launch/api/workspace.hpp"
#include "features/providers/api/agent_image.hpp"
#include "features/worker/api/worker.hpp"

namespace native_agent {

using native_agent_core::NativeRun;
using native_agent_core::RunRef;

namespace {

struct Source {
    // Steps 1 and 3: the text (empty message: skip the check) and the verification.
    const char* text_refusal = nullptr;
    std::function<Status(const types::StoragePaths&)> verify;
    std::function<NativeExecutionOrigin()> origin;
    std::string run_id;  // empty: a fresh UUID
    std::string message;
    // Step 10 (Telegram): attaches the admitted run; its failure cancels and finishes the run.
    std::function<Status(const RunRef&)> attach;
};

Result<RunRef> launch(const platform::shell::App& app, Source source) {
    if (source.text_refusal && !message_size_ok(source.message)) return base::fail(source.text_refusal);
    types::StoragePaths paths = TRY(support::state::storage_paths());
    TRY(source.verify(paths));
    const std::filesystem::path folder = TRY(workspace(paths));
    auto documents = TRY(native_agent_attachments::Documents::validate({}));
    auto images = TRY(native_agent_image::ImageInput::validate(std::nullopt, std::string_view()));

    auto run = std::make_shared<NativeRun>(source.run_id.empty() ? base::uuid_v4() : source.run_id,
                                           RunKind::worker);
    {
        auto active = ACTIVE.lock();
        if (!active) return base::fail(kNativeRegistryUnavailable);
        const bool blocked = SETTINGS_BUSY.load() || native_shutdown::admission_blocked();
        TRY(native_agent_core::claim_native_run_slot(active->get(), run, blocked));
    }
    if (source.attach) {
        if (auto attached = source.attach(run); !attached) {
            run->request_cancel();
            run->finish_with_outcome(std::nullopt, attached.error());
            return base::fail(attached.error());
        }
    }

    WorkerInputs inputs;
    inputs.app = app;
    inputs.paths = paths;
    inputs.workspace = folder.string();
    inputs.run = run;
    inputs.origin = source.origin();
    inputs.message = std::move(source.message);
    inputs.attachments = std::move(documents);
    inputs.images = std::move(images);
    spawn_worker(std::move(inputs));
    return run;
}

}  // namespace

Result<RunRef> start_channel_task(const platform::shell::App& app, native_chat_channels::IngressRef ingress,
                                  std::string message) {
    Source s;
    s.text_refusal = kUnsupportedChannelTask;
    s.verify = [ingress](const types::StoragePaths& paths) { return ingress->verify(paths); };
    s.origin = [ingress] {
        return channel_origin(ingress->label(),
                              [ingress](const types::StoragePaths& paths) { return ingress->verify(paths); });
    };
    s.message = std::move(message);
    return launch(app, std::move(s));
}

Result<RunRef> start_verified_telegram_task(const platform::shell::App& app,
                                            native_telegram_remote::IngressRef ingress, std::string task) {
    using native_telegram_pair_commands::verify_telegram_ingress;
    Source s;
    s.text_refusal = kUnsupportedTelegramTask;
    s.verify = [ingress](const types::StoragePaths& paths) { return verify_telegram_ingress(paths, *ingress); };
    s.origin = [ingress] {
        return telegram_origin(ingress->bot_id, ingress->chat_id, ingress->sender_id, ingress->model_id,
                               [ingress](const types::StoragePaths& paths) {
                                   return verify_telegram_ingress(paths, *ingress);
                               });
    };
    s.attach = [ingress](const RunRef& run) {
        // The hook holds the run: a stop from the chat cancels it.
        auto hook = std::make_shared<std::function<void()>>([run] { run->request_cancel(); });
        return native_telegram_pair_commands::attach_telegram_run(*ingress, std::move(hook));
    };
    s.message = std::move(task);
    return launch(app, std::move(s));
}

Result<RunRef> start_verified_schedule_task(const platform::shell::App& app, native_once_schedule::ProofRef proof) {
    Source s;
    s.verify = [proof](const types::StoragePaths& paths) { return native_once_schedule_commands::verify(paths, *proof); };
    s.origin = [proof] {
        auto origin = once_schedule_origin(proof->schedule_id, proof->revision, proof->model_id,
                                           [proof](const types::StoragePaths& paths) {
                                               return native_once_schedule_commands::verify_execution(paths, *proof);
                                           });
        origin.provider_binding = proof->provider_binding;
        return origin;
    };
    s.run_id = proof->run_id;
    s.message = std::string(proof->prompt);
    return launch(app, std::move(s));
}

Result<RunRef> start_verified_recurring_task(const platform::shell::App& app,
                                             native_recurring_store::ProofRef proof) {
    Source s;
    s.verify = [proof](const types::StoragePaths& paths) { return native_recurring_commands::verify(paths, *proof); };
    s.origin = [proof] {
        auto origin = recurring_origin(proof->series_id, proof->occurrence_due, proof->model_id,
                                       [proof](const types::StoragePaths& paths) {
                                           return native_recurring_commands::verify_execution(paths, *proof);
                                       });
        origin.provider_binding = proof->provider_binding;
        return origin;
    };
    s.run_id = proof->run_id;
    s.message = std::string(proof->prompt);
    return launch(app, std::move(s));
}

}  // namespace native_agent
