#pragma once
// The tool families of the two routers. Every one of the 120 tool names has
// one row here from the start: the family (the variant of a prepared call)
// that carries it, the run class with its owner check, and the run-policy
// grant it takes. The arms of a family (argument checks, the module's
// preparation, its card and its execution) are attached by the feature that
// owns the module, from its own folder:
//
//   // features/web_fetch/web_tool_families.cpp
//   const native_agent::FamilyRegistration kFamilies{[] {
//       native_agent::register_family({native_agent::Variant::WebFetch, &prepare_fetch});
//   }};
//
// Every program links the whole library, so such a registration object is kept
// although nothing refers to it (see docs/architecture.md). A family whose arms
// are not attached answers "{tool} is not available in this build" at the
// place where its module would be called, after every common check.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/tools/action_resources.hpp"

namespace native_agent_tools::process {
class RunJobs;
}
namespace native_agent_core {
class NativeRun;
}

namespace native_agent {

class ToolCallbacks;
class ToolPerformers;

using Json = nlohmann::json;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using base::MonoTime;

// One per family of prepared calls (the order is free).
enum class Variant : std::uint8_t {
    OriginalDocument, ExistingReveal, CreatedReveal, WindowFocus, SelectedTextCopy, ClipboardWrite,
    Capture, DocumentViewer, DesktopPress, DesktopClick, DesktopText, DesktopScroll, SemanticAction,
    SkillRun, SkillHandoff, WorkflowCreate, WorkflowHandoff, ChildQueue, Delegate, ToolChildInbox,
    Schedule, Speech, Calendar, ImageGenerate, ImageEdit, Video, Music,
    Read, RoutineRead, Create, EditCopy, FolderSearch, Replace, InodeEdit, Quarantine, TaskScope,
    HistoryMemory, HostMemory, Browser, BrowserTab, BrowserScreen, CodeSearch, Office,
    WebFetch, WebSearch, Weather, MarketQuote, Currency, SystemCheck, AppleApps,
    CalendarFeed, GoogleCalendar, GoogleWorkspace, Mcp, Team,
    GithubPull, GithubPrComment, GithubComment, GithubWrite, GithubBranch, GithubIssue, GithubPulls, GithubFile,
    SkillPlan, SkillSchedule, ClusterStatus, RemoteConnect, RemoteView, RemoteInput, NativeTool,
    // Not a family: the names the driver handles itself (task_plan, agent, tool_schema).
    DriverHandled,
};
inline constexpr std::size_t kVariantCount = 70;
static_assert(static_cast<std::size_t>(Variant::DriverHandled) == kVariantCount);

std::string_view variant_name(Variant variant);  // "WebFetch", ...

// Which runs may use a tool at all (decided by the owner checks of the launch).
enum class RunClass : std::uint8_t { any, main, claim, opted };

enum class OwnerCheck : std::uint8_t {
    none,
    workflow_create, tts, image, music, video, calendar, schedule,                       // main
    existing_reveal, created_reveal, window_focus, clipboard_write, selected_text_copy,  // claim
    desktop, desktop_click, desktop_text, desktop_scroll, semantic, capture,              // opted
};

// The run-policy operation that grants a call: `for_tool` or a dedicated one.
enum class GrantKind : std::uint8_t {
    tool, original_document, existing_reveal, created_reveal, window_focus, selected_text_copy, clipboard_write,
    capture, document_viewer, desktop_press, desktop_click, desktop_text, desktop_scroll, semantic, skill_run,
    skill_handoff, workflow, workflow_handoff, child_queue, schedule, tts, calendar, image, image_edit, video,
    music,
};

// What the router adds to a module's card.
enum class CardAddition : std::uint8_t { none, model_recipient, desktop_sequence, browser_wait };

struct ToolRow {
    std::string_view name;
    Variant variant;
    RunClass run_class;
    OwnerCheck owner;
    GrantKind grant;
    CardAddition card = CardAddition::none;
};

// The 120 rows, in the order of the tool-name table.
std::span<const ToolRow> tool_rows();
const ToolRow* find_row(std::string_view name);

inline constexpr std::string_view kNotAvailableSuffix = " is not available in this build";
std::string not_available(std::string_view tool);

// ---- what an arm sees of the run ----------------------------------------

// The model that receives a tool's result, as a card shows it.
struct ModelRecipient {
    std::string model;
    bool local = false;
    std::string endpoint;  // the cloud endpoint, or the local endpoint text the card asked for
};

// The run as a preparation arm sees it (the prepare router implements it).
class RunView {
public:
    virtual ~RunView() = default;
    virtual const CancelFlag& cancel() const = 0;
    virtual MonoTime now() const = 0;
    virtual MonoTime run_deadline() const = 0;
    // The earlier of now + 10 s and the run deadline.
    virtual MonoTime module_deadline() const = 0;
    virtual const std::filesystem::path& storage_root() const = 0;
    // "documents" or "downloads" to the user's folder; the shell's text on failure.
    virtual Result<std::filesystem::path> resolve_folder(std::string_view word) const = 0;
    virtual const std::optional<std::filesystem::path>& workspace_root() const = 0;
    virtual std::optional<std::uint64_t> read_budget() const = 0;
    virtual bool code_backup() const = 0;
    virtual bool continuation() const = 0;  // the run continues an earlier one
    virtual bool workflow_launched() const = 0;
    virtual bool direct_main() const = 0;
    // `for_tool` for `tool` and `verify_execution` of it for this run.
    virtual Status verify_tool_grant(std::string_view tool) const = 0;
    // The run's model binding (its text when it has none), verified.
    virtual Result<ModelRecipient> model_recipient(std::string_view local_endpoint) const = 0;
    // The run's record, for families that keep per-run state on it; null when unknown.
    virtual native_agent_core::NativeRun* record() const { return nullptr; }
};

// The run's created-results catalog, behind its lock; the workspace files
// feature defines what it holds.
class CreatedResults {
public:
    virtual ~CreatedResults() = default;
};

// The run as an execution arm sees it (the execute router implements it).
class ExecView {
public:
    virtual ~ExecView() = default;
    virtual const std::filesystem::path& storage_root() const = 0;
    virtual Result<std::filesystem::path> resolve_folder(std::string_view word) const = 0;
    // The run's background-job table (built-in tools only); null when the run has none.
    virtual native_agent_tools::process::RunJobs* jobs() const = 0;
    // The run's callbacks for this call (core/tools/tool_callbacks.hpp); null when the run hands none.
    virtual const ToolCallbacks* callbacks() const { return nullptr; }
    // What the run does for this call and the notices it may publish
    // (core/tools/tool_performers.hpp); null when the run hands none.
    virtual ToolPerformers* performers() const { return nullptr; }
    // Null when the run keeps no catalog of created results.
    virtual CreatedResults* created_results() const { return nullptr; }
};

struct ExecCall {
    std::string_view run_id;
    const CancelFlag& cancel;
    MonoTime deadline;  // the execution deadline of the call
    ExecView& run;
};

// A module's prepared object: its card, the resources it touches, and its one execution.
class PreparedAction {
public:
    virtual ~PreparedAction() = default;
    virtual Json summary() const = 0;
    virtual native_action_resources::Scope scope() const = 0;
    virtual bool reads_only() const = 0;
    // True once the execution started something that outlives the call (a
    // background command): its resource lease stays held for the run.
    virtual bool keeps_lease() const { return false; }
    // Consumes the object whatever the outcome.
    virtual Result<Json> execute(const ExecCall& call) && = 0;
};

struct ArmCall {
    std::string_view tool;
    const Json& args;
    std::string_view run_id;
    const RunView& run;
};

using PrepareArm = Result<std::unique_ptr<PreparedAction>> (*)(const ArmCall& call);

struct FamilyArms {
    Variant variant;
    PrepareArm prepare;
};

// Attaches a family's arms (a later registration of the same variant replaces
// the earlier one). Safe from several threads.
void register_family(const FamilyArms& arms);
// The attached preparation arm, or null while the family is not built.
PrepareArm family_arm(Variant variant);

// A feature's registration of its families, declared at namespace scope in its
// own folder; the function runs once, when the routers first need the arms.
class FamilyRegistration {
public:
    using Function = void (*)();
    explicit FamilyRegistration(Function function);
    FamilyRegistration(const FamilyRegistration&) = delete;
    FamilyRegistration& operator=(const FamilyRegistration&) = delete;
};

// Runs every family registration once. Idempotent; the routers call it on first use.
void register_all_tool_families();

}  // namespace native_agent
