#include "core/tools/tool_family.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/tools/tool_names.hpp"

namespace native_agent {

namespace {

using V = Variant;
using C = RunClass;
using O = OwnerCheck;
using G = GrantKind;
using A = CardAddition;

constexpr std::array<std::string_view, kVariantCount + 1> kVariantNames = {
    "OriginalDocument", "ExistingReveal", "CreatedReveal", "WindowFocus", "SelectedTextCopy", "ClipboardWrite",
    "Capture", "DocumentViewer", "DesktopPress", "DesktopClick", "DesktopText", "DesktopScroll", "SemanticAction",
    "SkillRun", "SkillHandoff", "WorkflowCreate", "WorkflowHandoff", "ChildQueue", "Delegate", "ToolChildInbox",
    "Schedule", "Speech", "Calendar", "ImageGenerate", "ImageEdit", "Video", "Music",
    "Read", "RoutineRead", "Create", "EditCopy", "FolderSearch", "Replace", "InodeEdit", "Quarantine", "TaskScope",
    "HistoryMemory", "HostMemory", "Browser", "BrowserTab", "BrowserScreen", "CodeSearch", "Office",
    "WebFetch", "WebSearch", "Weather", "MarketQuote", "Currency", "SystemCheck", "AppleApps",
    "CalendarFeed", "GoogleCalendar", "GoogleWorkspace", "Mcp", "Team",
    "GithubPull", "GithubPrComment", "GithubComment", "GithubWrite", "GithubBranch", "GithubIssue", "GithubPulls",
    "GithubFile", "SkillPlan", "SkillSchedule", "ClusterStatus", "RemoteConnect", "RemoteView", "RemoteInput",
    "NativeTool", "DriverHandled",
};

constexpr ToolRow any(std::string_view name, Variant v, CardAddition card = A::none) {
    return {name, v, C::any, O::none, G::tool, card};
}

// The rows in the order of the tool-name table.
constexpr std::array<ToolRow, native_agent_core::kToolNameCount> kRows = {{
    any("task_plan", V::DriverHandled),
    any("agent", V::DriverHandled),
    any("cluster_status", V::ClusterStatus),
    any("system_check", V::SystemCheck),
    any("team_delegate", V::Team),
    any("team_report", V::Team),
    any("team_knowledge", V::Team),
    any("team_summon", V::Team),
    any("mcp", V::Mcp),
    any("apple_notes", V::AppleApps),
    any("apple_reminders", V::AppleApps),
    any("calendar_feed", V::CalendarFeed),
    any("calendar_add", V::GoogleCalendar),
    any("calendar_edit", V::GoogleCalendar),
    any("calendar_remove", V::GoogleCalendar),
    any("gmail_search", V::GoogleWorkspace),
    any("gmail_read", V::GoogleWorkspace),
    any("gmail_send", V::GoogleWorkspace),
    any("drive_search", V::GoogleWorkspace),
    any("drive_read", V::GoogleWorkspace),
    any("tab_list", V::BrowserTab),
    any("tab_open", V::BrowserTab),
    any("tab_read", V::BrowserTab),
    any("tab_click", V::BrowserTab),
    any("tab_type", V::BrowserTab),
    any("tab_scroll", V::BrowserTab),
    any("tab_back", V::BrowserTab),
    any("tab_show", V::BrowserTab),
    any("tab_close", V::BrowserTab),
    any("screen_read", V::BrowserScreen),
    any("screen_open", V::BrowserScreen),
    any("screen_click", V::BrowserScreen),
    any("screen_type", V::BrowserScreen),
    any("screen_scroll", V::BrowserScreen),
    any("grep", V::CodeSearch),
    any("glob", V::CodeSearch),
    any("skill_plan", V::SkillPlan),
    any("skill_schedule", V::SkillSchedule),
    any("remote_connect", V::RemoteConnect),
    any("remote_view", V::RemoteView),
    any("remote_click", V::RemoteInput),
    any("remote_type", V::RemoteInput),
    any("remote_key", V::RemoteInput),
    any("remote_scroll", V::RemoteInput),
    any("calculate", V::Office),
    any("solve_equation", V::Office),
    any("create_spreadsheet", V::Office),
    any("edit_spreadsheet", V::Office),
    any("create_presentation", V::Office),
    any("edit_presentation", V::Office),
    any("create_document", V::Office),
    any("edit_document", V::Office),
    any("read_office", V::Office),
    {"open_existing_document", V::OriginalDocument, C::claim, O::existing_reveal, G::original_document},
    {"copy_selected_text", V::SelectedTextCopy, C::claim, O::selected_text_copy, G::selected_text_copy},
    {"reveal_existing_file", V::ExistingReveal, C::claim, O::existing_reveal, G::existing_reveal},
    {"window_focus", V::WindowFocus, C::claim, O::window_focus, G::window_focus},
    {"clipboard_write", V::ClipboardWrite, C::claim, O::clipboard_write, G::clipboard_write},
    {"reveal_created_file", V::CreatedReveal, C::claim, O::created_reveal, G::created_reveal},
    {"skill_run", V::SkillRun, C::main, O::workflow_create, G::skill_run},
    {"document_viewer_capture", V::DocumentViewer, C::opted, O::capture, G::document_viewer},
    {"workspace_quarantine_preserved", V::Quarantine, C::main, O::workflow_create, G::tool, A::model_recipient},
    any("tool_schema", V::DriverHandled),
    {"sessions_queue", V::ChildQueue, C::main, O::workflow_create, G::child_queue},
    {"sessions_collect", V::ChildQueue, C::main, O::workflow_create, G::child_queue},
    {"image_edit", V::ImageEdit, C::main, O::image, G::image_edit},
    {"skill_run_prepare", V::SkillHandoff, C::main, O::workflow_create, G::skill_handoff},
    {"workflow_run_prepare", V::WorkflowHandoff, C::main, O::workflow_create, G::workflow_handoff},
    {"video_generate", V::Video, C::main, O::video, G::video},
    {"workflow_create", V::WorkflowCreate, C::main, O::workflow_create, G::workflow},
    {"music_generate", V::Music, C::main, O::music, G::music},
    {"image_generate", V::ImageGenerate, C::main, O::image, G::image},
    {"schedule_once", V::Schedule, C::main, O::schedule, G::schedule},
    {"capture_prepare", V::Capture, C::opted, O::capture, G::capture},
    {"tts_voices", V::Speech, C::main, O::tts, G::tts},
    {"tts_export", V::Speech, C::main, O::tts, G::tts},
    any("sessions_spawn", V::Delegate),
    any("sessions_send", V::Delegate),
    {"calendar_list", V::Calendar, C::main, O::calendar, G::calendar},
    {"calendar_create", V::Calendar, C::main, O::calendar, G::calendar},
    {"calendar_events", V::Calendar, C::main, O::calendar, G::calendar},
    {"calendar_delete", V::Calendar, C::main, O::calendar, G::calendar},
    {"desktop_action", V::SemanticAction, C::opted, O::semantic, G::semantic},
    {"desktop_text", V::DesktopText, C::opted, O::desktop_text, G::desktop_text, A::desktop_sequence},
    {"desktop_click", V::DesktopClick, C::opted, O::desktop_click, G::desktop_click, A::desktop_sequence},
    {"desktop_scroll", V::DesktopScroll, C::opted, O::desktop_scroll, G::desktop_scroll, A::desktop_sequence},
    {"desktop_press", V::DesktopPress, C::opted, O::desktop, G::desktop_press, A::desktop_sequence},
    any("read", V::NativeTool),
    any("write", V::NativeTool),
    any("edit", V::NativeTool),
    any("command", V::NativeTool),
    any("process", V::NativeTool),
    any("browser", V::Browser, A::browser_wait),
    any("memory_get", V::HostMemory),
    any("memory_search", V::HostMemory),
    any("web_fetch", V::WebFetch),
    any("web_search", V::WebSearch),
    any("market_quote", V::MarketQuote),
    any("weather", V::Weather),
    any("currency_exchange", V::Currency),
    any("github_issue_preview", V::GithubIssue),
    any("github_issue_create", V::GithubIssue),
    any("github_read_file", V::GithubFile),
    any("github_list_pull_requests", V::GithubPulls),
    any("github_file_preview", V::GithubWrite),
    any("github_file_commit", V::GithubWrite),
    any("github_branch_preview", V::GithubBranch),
    any("github_branch_create", V::GithubBranch),
    any("github_comment_preview", V::GithubComment),
    any("github_comment_create", V::GithubComment),
    any("github_pr_comment_preview", V::GithubPrComment),
    any("github_pr_comment_create", V::GithubPrComment),
    any("github_pr_preview", V::GithubPull),
    any("github_pr_create", V::GithubPull),
    any("workspace_find", V::FolderSearch),
    any("workspace_read", V::Read),
    any("workspace_create", V::Create),
    any("workspace_edit_copy", V::EditCopy),
    any("workspace_replace_preserved", V::Replace),
    {"workspace_edit_original_content", V::InodeEdit, C::main, O::workflow_create, G::tool, A::model_recipient},
}};

struct Arms {
    std::array<std::atomic<PrepareArm>, kVariantCount> prepare{};
};

Arms& arms() {
    static Arms a;
    return a;
}

}  // namespace

std::string_view variant_name(Variant variant) { return kVariantNames[static_cast<std::size_t>(variant)]; }

std::span<const ToolRow> tool_rows() { return kRows; }

const ToolRow* find_row(std::string_view name) {
    for (const auto& row : kRows)
        if (row.name == name) return &row;
    return nullptr;
}

std::string not_available(std::string_view tool) {
    std::string text(tool);
    text += kNotAvailableSuffix;
    return text;
}

void register_family(const FamilyArms& family) {
    const auto index = static_cast<std::size_t>(family.variant);
    if (index < kVariantCount) arms().prepare[index].store(family.prepare);
}

PrepareArm family_arm(Variant variant) {
    const auto index = static_cast<std::size_t>(variant);
    if (index >= kVariantCount) return nullptr;
    return arms().prepare[index].load();
}

}  // namespace native_agent

namespace native_agent {
namespace {

// Filled during static initialisation, before main; read once afterwards.
std::vector<FamilyRegistration::Function>& family_registrations() {
    static std::vector<FamilyRegistration::Function> functions;
    return functions;
}

}  // namespace

FamilyRegistration::FamilyRegistration(Function function) { family_registrations().push_back(function); }

void register_all_tool_families() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (auto function : family_registrations()) function();
    });
}

}  // namespace native_agent
