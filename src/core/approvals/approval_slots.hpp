#pragma once
// The table of every approval slot in the application, one line per slot.
//
// Quit cancellation and the cancel commands reach a slot through this table
// from the first day, also before the feature that owns it is built: a slot is
// created empty and stays empty until its feature attaches its prepared type
// (see native_browser_ui_approval::Registry<T>) and prepares something.
//
// X(id, "owning module path of the slot static")

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#define TAVLINOR_APPROVAL_SLOTS(X)                                                            \
    X(policy_upgrade, "native_policy_upgrade_commands::pending::P")                           \
    X(file_quarantine, "native_file_quarantine_commands::pending::R")                         \
    X(browser_workspace, "native_browser_workspace::registry::REG")                           \
    X(browser_close_tab, "native_browser_close_tab_commands::registry::R")                    \
    X(browser_pdf, "native_browser_pdf_commands::registry::R")                                \
    X(recorded_navigation, "native_recorded_navigation_commands::registry::R")                \
    X(visual_click, "native_visual_click_commands::registry::R")                              \
    X(visual_pointer, "native_visual_pointer_commands::registry::R")                          \
    X(visual_drag, "native_visual_drag_commands::registry::R")                                \
    X(window_close, "native_window_close_commands::registry::R")                              \
    X(activation, "native_activation_commands::registry::R")                                  \
    X(navigation, "native_navigation_commands::registry::R")                                  \
    X(save, "native_save_commands::registry::R")                                              \
    X(escape, "native_escape_commands::registry::R")                                          \
    X(desktop_scroll, "native_desktop_scroll_commands::pending::R")                           \
    X(desktop_press, "native_desktop_press_commands::pending::R")                             \
    X(desktop_text, "native_desktop_text_commands::pending::R")                               \
    X(text_insertion, "native_text_insertion_commands::pending::R")                           \
    X(delete_selection, "native_delete_selection_commands::pending::R")                       \
    X(selected_app, "native_selected_app_commands::registry::R")                              \
    X(history_archive, "native_history_archive_commands::pending::P")                         \
    X(calendar_create, "native_calendar_create_commands::pending::R")                         \
    X(calendar_delete, "native_calendar_delete_commands::pending::R")                         \
    X(recorded_app, "native_recorded_app_commands::registry::R")                              \
    X(telegram_poll, "native_telegram_poll_commands::pending::R")                             \
    X(telegram_outbound, "native_telegram_outbound_commands::pending::R")                     \
    X(image_generate, "native_image_generate_commands::pending::R")                           \
    X(image_edit, "native_image_edit_commands::pending::R")                                   \
    X(video_generate, "native_video_generate_commands::pending::R")                           \
    X(music, "native_music_commands::pending::R")                                             \
    X(tts, "native_tts_commands::pending::R")                                                 \
    X(tts_export, "native_tts_export_commands::pending::R")                                   \
    X(system_app, "native_system_app_commands::registry::R")                                  \
    X(app_quit, "native_app_quit_commands::registry::R")                                      \
    X(sorbel_install, "native_sorbel::app_ui::registry::R")                                   \
    X(mac_vision_install, "native_mac_vision_install_ui::registry::R")                        \
    X(mtp_install, "native_mtp_install_ui::registry::R")                                      \
    X(desktop_preview, "native_desktop_preview::pending::R")                                  \
    X(capture_pdf, "native_capture_pdf_commands::pending::R")                                 \
    X(auto_capture, "native_auto_capture_commands::pending::R")                               \
    X(auto_capture_images, "native_auto_capture_commands::images::R")                         \
    X(capture_batch_plans, "native_capture_batch_commands::plans::R")                         \
    X(capture_batch_frames, "native_capture_batch_commands::frames::R")                       \
    X(capture_batch_exports, "native_capture_batch_commands::exports::R")                     \
    X(document_open, "native_document_open_commands::pending::R")                             \
    X(document_open_search, "native_document_open_commands::searching::R")                    \
    X(document_viewer_inputs, "native_document_viewer_commands::inputs::R")                   \
    X(document_viewer_images, "native_document_viewer_commands::images::R")                   \
    X(document_capture_tickets, "native_document_capture_commands::tickets::R")               \
    X(document_capture_previews, "native_document_capture_commands::previews::R")             \
    X(named_session, "native_agent::named::pending::R")                                       \
    X(child_previews, "native_agent::child::previews::R")                                     \
    X(trace_session, "native_trace_session_commands::pending::R")                             \
    X(image_normalize, "native_image_normalize_commands::pending::R")

namespace native_browser_ui_approval {

enum class SlotId : std::uint8_t {
#define TAVLINOR_APPROVAL_SLOT_ENUM(id, name) id,
    TAVLINOR_APPROVAL_SLOTS(TAVLINOR_APPROVAL_SLOT_ENUM)
#undef TAVLINOR_APPROVAL_SLOT_ENUM
};

inline constexpr std::size_t kSlotCount = 0
#define TAVLINOR_APPROVAL_SLOT_COUNT(id, name) +1
    TAVLINOR_APPROVAL_SLOTS(TAVLINOR_APPROVAL_SLOT_COUNT)
#undef TAVLINOR_APPROVAL_SLOT_COUNT
    ;

// The path of the slot static in its owning module, e.g.
// "native_activation_commands::registry::R".
std::string_view slot_name(SlotId id);
std::optional<SlotId> slot_by_name(std::string_view name);

}  // namespace native_browser_ui_approval
