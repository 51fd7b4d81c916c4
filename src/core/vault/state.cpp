#include "core/vault/state.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "platform/paths.hpp"
#include "core/vault/json_store.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace support::state {

// Declared here and not in the header: the record holds the key, and nothing
// but this file's own load and save should turn it into JSON.
TAVLINOR_RECORD(OpenAiApiKeyState,
    json::field("apiKey", &Self::api_key, json::kDefault),
    json::field("status", &Self::status, json::kDefault),
    json::field("detail", &Self::detail, json::kDefault),
    json::field("checkedAt", &Self::checked_at));

namespace {

// ---- Storage layout --------------------------------------------------------

struct StandardFolder {
    const char* relative;
    const char* failure;
};

// Created in this order; the first failure stops the rest.
constexpr std::array<StandardFolder, 11> kStandardFolders{{
    {"gateway", "Failed to create gateway directory: "},
    {"memories", "Failed to create memories directory: "},
    {"skills", "Failed to create skills directory: "},
    {"workflows", "Failed to create workflows directory: "},
    {"tasks", "Failed to create tasks directory: "},
    {"task-sessions", "Failed to create task sessions directory: "},
    {"conversation-notes", "Failed to create conversations directory: "},
    {"models", "Failed to create models directory: "},
    {"runtime", "Failed to create runtime directory: "},
    {"uploads", "Failed to create uploads directory: "},
    {"gateway/managed-browser", "Failed to create managed browser directory: "},
}};

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Status create_folder(const std::filesystem::path& path) {
    if (is_folder(path)) return base::ok();  // the common case stays one stat
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return base::fail(base::os_error_text(ec.value()));
    return base::ok();
}

// ---- Model API-key state ---------------------------------------------------

constexpr std::string_view kApiKeyRequired = "OpenAI API key is required.";
constexpr std::string_view kApiKeyReady = "OpenAI API key is ready.";
constexpr std::string_view kApiKeyNeedsAttention = "OpenAI API key needs attention.";
// "{prefix}{path}: {error}" and "{prefix}{error}".
constexpr std::string_view kApiKeyReadFailed = "Failed to read OpenAI API key state ";
constexpr std::string_view kApiKeyParseFailed = "Failed to parse OpenAI API key state: ";
constexpr std::string_view kApiKeySerializeFailed = "Failed to serialize OpenAI API key state: ";
constexpr std::string_view kApiKeyWriteFailed = "Failed to write OpenAI API key state ";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kNotUtf8Text = "invalid UTF-8 in a text";

OpenAiApiKeyState default_api_key_state() {
    return {.api_key = "", .status = "required", .detail = std::string(kApiKeyRequired), .checked_at = {}};
}

// Reads a whole file as UTF-8 text; the error is the operating system's text
// or the note that the bytes are not UTF-8.
Result<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = TRY(base::read_file(path));
    if (!base::utf8::valid(bytes)) return base::fail(std::string(kNotUtf8));
    return bytes;
}

// ---- Runtime events --------------------------------------------------------

constexpr std::string_view kEventsReadFailed = "Failed to read runtime events ";
constexpr std::string_view kEventsParseFailed = "Failed to parse runtime events: ";
constexpr std::string_view kEventsSerializeFailed = "Failed to serialize runtime events: ";
constexpr std::string_view kEventsWriteFailed = "Failed to write runtime events ";

// One writer at a time, so that two appends never both start from the same
// list and drop each other's notice.
std::mutex& runtime_events_lock() {
    static std::mutex lock;
    return lock;
}

Status save_runtime_events_unlocked(const types::StoragePaths& paths,
                                    const std::vector<types::RuntimeEvent>& events) {
    for (const auto& event : events) {
        for (const std::string* field :
             {&event.id, &event.created_at, &event.level, &event.model_label, &event.message}) {
            if (!base::utf8::valid(*field)) {
                return base::fail(std::string(kEventsSerializeFailed) + std::string(kNotUtf8Text));
            }
        }
    }
    const std::string bytes = base::json::to_pretty(events);
    auto written = base::write_atomic(paths.runtime_events_file, bytes);
    if (!written) {
        return base::fail(std::string(kEventsWriteFailed) + paths.runtime_events_file.string() +
                          ": " + written.error());
    }
    return base::ok();
}

}  // namespace

// ---- Storage layout --------------------------------------------------------

Result<types::StoragePaths> storage_paths_in(const std::filesystem::path& data_dir) {
    const std::filesystem::path root = data_dir / "vault";
    const std::filesystem::path gateway = root / "gateway";
    types::StoragePaths paths{
        .root = root,
        .memories = root / "memories",
        .skills = root / "skills",
        .workflows = root / "workflows",
        .models = root / "models",
        .runtime = root / "runtime",
        .memory_hub_file = root / "memory-hub.json",
        .gateway_runtime_file = gateway / "runtime-state.json",
        .system_runs_file = gateway / "system-runs.json",
        .managed_browser = gateway / "managed-browser",
        .settings_file = root / "settings.json",
        .runtime_events_file = root / "runtime-events.json",
        .app_update_state_file = root / "app-update-state.json",
    };

    // The vault holds keys, history and memory: a new one is private to the
    // user. An existing vault (or a link to one) is used as it is.
    if (!is_folder(root)) {
        auto created = base::create_private_dir(root);
        if (!created) return base::fail(kStandardFolders[0].failure + created.error());
    }
    for (const auto& folder : kStandardFolders) {
        auto created = create_folder(root / folder.relative);
        if (!created) return base::fail(folder.failure + created.error());
    }
    return paths;
}

Result<types::StoragePaths> storage_paths() {
    auto data_dir = platform::app_data_dir();
    if (!data_dir) return base::fail(std::string(kLocateDataDirFailed) + data_dir.error());
    return storage_paths_in(*data_dir);
}

// ---- Model API-key state ---------------------------------------------------

Result<OpenAiApiKeyState> load_openai_api_key_state(const std::filesystem::path& vault) {
    const std::filesystem::path path = vault / kApiKeyFileName;
    if (!metadata_readable(path)) return default_api_key_state();

    auto content = read_text(path);
    if (!content) {
        return base::fail(std::string(kApiKeyReadFailed) + path.string() + ": " +
                          content.error());
    }
    auto parsed = base::json::from_text<OpenAiApiKeyState>(*content);
    if (!parsed) return base::fail(std::string(kApiKeyParseFailed) + parsed.error());

    OpenAiApiKeyState state = std::move(*parsed);
    state.api_key = std::string(base::text::trim(state.api_key));
    if (state.api_key.empty()) {
        state.status = "required";
    } else if (base::text::trim(state.status) == "ready") {
        state.status = "ready";
    } else {
        state.status = "error";
    }
    if (base::text::trim(state.detail).empty()) {
        state.detail = std::string(state.status == "ready"   ? kApiKeyReady
                                   : state.status == "error" ? kApiKeyNeedsAttention
                                                             : kApiKeyRequired);
    }
    return state;
}

Status save_openai_api_key_state(const types::StoragePaths& paths, std::string_view api_key,
                                 std::string_view status, std::string_view detail) {
    const std::filesystem::path path = paths.root / kApiKeyFileName;
    const OpenAiApiKeyState state{
        .api_key = std::string(base::text::trim(api_key)),
        .status = std::string(base::text::trim(status)),
        .detail = std::string(base::text::trim(detail)),
        .checked_at = base::now_rfc3339_utc(),
    };
    // A file that is not UTF-8 would refuse every later load, so it is never
    // written. The message never quotes the key.
    if (!base::utf8::valid(state.api_key) || !base::utf8::valid(state.status) ||
        !base::utf8::valid(state.detail)) {
        return base::fail(std::string(kApiKeySerializeFailed) + std::string(kNotUtf8Text));
    }
    const std::string bytes = base::json::to_pretty(state);
    // Written to a private temporary file and renamed into place: the key is
    // never readable by others, not even for a moment, and a failed save
    // leaves the previous file whole.
    auto written = base::write_secret_file(path, bytes);
    if (!written) {
        return base::fail(std::string(kApiKeyWriteFailed) + path.string() + ": " +
                          written.error());
    }
    return base::ok();
}

Result<std::optional<std::string>> resolve_api_key(const types::StoragePaths& paths) {
    auto state = TRY(load_openai_api_key_state(paths.root));
    if (state.status == "ready" && !base::text::trim(state.api_key).empty()) {
        return std::optional<std::string>(std::move(state.api_key));
    }
    return std::optional<std::string>();
}

// ---- Runtime events --------------------------------------------------------

Result<std::vector<types::RuntimeEvent>> load_runtime_events(const types::StoragePaths& paths) {
    const std::filesystem::path& path = paths.runtime_events_file;
    if (!metadata_readable(path)) return std::vector<types::RuntimeEvent>{};
    auto content = read_text(path);
    if (!content) {
        return base::fail(std::string(kEventsReadFailed) + path.string() + ": " + content.error());
    }
    auto parsed = base::json::from_text<std::vector<types::RuntimeEvent>>(*content);
    if (!parsed) return base::fail(std::string(kEventsParseFailed) + parsed.error());
    return parsed;
}

Status save_runtime_events(const types::StoragePaths& paths,
                           const std::vector<types::RuntimeEvent>& events) {
    std::lock_guard guard(runtime_events_lock());
    return save_runtime_events_unlocked(paths, events);
}

Status append_runtime_event(const types::StoragePaths& paths, std::string_view level,
                            std::string_view model_label, std::string_view message) {
    const std::string created_at = base::now_rfc3339_local();

    // The line goes out first and in one write, whatever becomes of the file.
    std::string line = "[tavlinor][" + created_at + "][" + std::string(level) + "][" +
                       std::string(model_label) + "] " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    std::lock_guard guard(runtime_events_lock());
    std::vector<types::RuntimeEvent> events;
    if (metadata_readable(paths.runtime_events_file)) {
        auto content = read_text(paths.runtime_events_file);
        if (content) {
            auto parsed = base::json::from_text<std::vector<types::RuntimeEvent>>(*content);
            if (parsed) {
                events = std::move(*parsed);
            } else {
                // The log starts afresh, but the old notices are kept aside
                // once rather than lost with the overwrite.
                json_store::keep_damaged_copy(paths.runtime_events_file, *content);
            }
        } else if (auto raw = base::read_file(paths.runtime_events_file)) {
            json_store::keep_damaged_copy(paths.runtime_events_file, *raw);
        }
    }
    events.push_back({
        .id = base::uuid_v4(),
        .created_at = created_at,
        .level = std::string(level),
        .model_label = std::string(model_label),
        .message = std::string(message),
    });
    if (events.size() > kRuntimeEventsKept) {
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kRuntimeEventsKept));
    }
    return save_runtime_events_unlocked(paths, events);
}

}  // namespace support::state
