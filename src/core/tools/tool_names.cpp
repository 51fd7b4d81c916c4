#include "core/tools/tool_names.hpp"

#include <algorithm>

namespace native_agent_core {

const std::array<std::string_view, kToolNameCount> kToolNames = {
    "task_plan", "agent", "cluster_status", "system_check", "team_delegate", "team_report",
    "team_knowledge", "team_summon", "mcp", "apple_notes", "apple_reminders", "calendar_feed",
    "calendar_add", "calendar_edit", "calendar_remove", "gmail_search", "gmail_read", "gmail_send",
    "drive_search", "drive_read", "tab_list", "tab_open", "tab_read", "tab_click", "tab_type",
    "tab_scroll", "tab_back", "tab_show", "tab_close", "screen_read", "screen_open", "screen_click",
    "screen_type", "screen_scroll", "grep", "glob", "skill_plan", "skill_schedule", "remote_connect",
    "remote_view", "remote_click", "remote_type", "remote_key", "remote_scroll", "calculate",
    "solve_equation", "create_spreadsheet", "edit_spreadsheet", "create_presentation",
    "edit_presentation", "create_document", "edit_document", "read_office", "open_existing_document",
    "copy_selected_text", "reveal_existing_file", "window_focus", "clipboard_write",
    "reveal_created_file", "skill_run", "document_viewer_capture", "workspace_quarantine_preserved",
    "tool_schema", "sessions_queue", "sessions_collect", "image_edit", "skill_run_prepare",
    "workflow_run_prepare", "video_generate", "workflow_create", "music_generate", "image_generate",
    "schedule_once", "capture_prepare", "tts_voices", "tts_export", "sessions_spawn", "sessions_send",
    "calendar_list", "calendar_create", "calendar_events", "calendar_delete", "desktop_action",
    "desktop_text", "desktop_click", "desktop_scroll", "desktop_press", "read", "write", "edit",
    "command", "process", "browser", "memory_get", "memory_search", "web_fetch", "web_search",
    "market_quote", "weather", "currency_exchange", "github_issue_preview", "github_issue_create",
    "github_read_file", "github_list_pull_requests", "github_file_preview", "github_file_commit",
    "github_branch_preview", "github_branch_create", "github_comment_preview", "github_comment_create",
    "github_pr_comment_preview", "github_pr_comment_create", "github_pr_preview", "github_pr_create",
    "workspace_find", "workspace_read", "workspace_create", "workspace_edit_copy",
    "workspace_replace_preserved", "workspace_edit_original_content",
};

bool is_supported_tool_name(std::string_view name) {
    return std::find(kToolNames.begin(), kToolNames.end(), name) != kToolNames.end();
}

}  // namespace native_agent_core
