#pragma once
// Request records of the IPC commands, described as data.
//
// A record is read strictly from the payload member that holds it: a JSON
// object keyed by the field names, or a JSON array of the field values in
// declared order. The reader answers with the normalised object (every field
// present, absent optional fields as null unless the field has a default), so
// that a command body reads `call.request()["nonce"]` without checking again.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace ipc {

enum class FieldType : std::uint8_t {
    string,       // a JSON string
    boolean,      // true or false
    u32,          // a whole number 0 ..= 4294967295
    u64,          // a whole number 0 ..= 2^64-1
    i32,          // a whole number -2^31 ..= 2^31-1
    any,          // any JSON value, bound unchanged
    object,       // any JSON object, checked further by the body's own subsystem
    array,        // any JSON array, checked further by the body's own subsystem
    point,        // an array of exactly two u32, x then y
    string_list,  // an array of strings
    string_map,   // an object whose values are strings
    label,        // a string that must be one of Field::labels
};

// What an optional field binds as when the request leaves it out.
enum class Absent : std::uint8_t {
    required,     // the field must be present
    null,         // missing or null binds as null
    empty,        // missing or null binds as the type's empty value ("", [], {})
    null_refused, // missing binds as the type's empty value; an explicit null is refused
    default_false // missing or null binds as false
};

struct Field {
    std::string_view key;
    FieldType type;
    Absent absent = Absent::required;
    std::span<const std::string_view> labels = {};
    std::string_view default_label = {};  // an absent label field takes this value when set
};

struct RecordSchema {
    std::string_view name;                // shown in the reader's messages
    std::span<const Field> fields;
    bool ignore_unknown_keys = false;     // most request records refuse keys they do not declare
    // Shortest accepted array form; the default (npos) means "every field".
    std::size_t min_array_length = static_cast<std::size_t>(-1);
};

// Reads `value` as the record. On failure the message is the JSON reader's
// reason (for example "missing field `nonce`"), which the caller wraps into
// the shell's invalid-arguments text.
Result<nlohmann::json> read_record(const RecordSchema& schema, const nlohmann::json& value);

// A short description of a JSON value for "invalid type" messages:
// `integer \`5\``, `string "x"`, `map`, …
std::string describe_json(const nlohmann::json& value);

// The request records that the synchronous commands bind, one constant each.
namespace records {
extern const RecordSchema nonce_record;
extern const RecordSchema id_record;
extern const RecordSchema run_id_record;
extern const RecordSchema session_id_record;
extern const RecordSchema shot_record;
extern const RecordSchema token_record;
extern const RecordSchema created_reveal_decision;
extern const RecordSchema routine_decision;
extern const RecordSchema tab_selection_decision;
extern const RecordSchema selected_text_copy_decision;
extern const RecordSchema window_focus_decision;
extern const RecordSchema approval_decision;
extern const RecordSchema clipboard_main_decision;
extern const RecordSchema clipboard_write_decision;
extern const RecordSchema semantic_decision;
extern const RecordSchema task_scope_decision;
extern const RecordSchema app_intent_decision;
extern const RecordSchema click_point_request;
extern const RecordSchema drag_points_request;
extern const RecordSchema existing_reveal_decision;
extern const RecordSchema skill_local_decision;
extern const RecordSchema model_id_record;
extern const RecordSchema experimental_gguf_request;
extern const RecordSchema enable_record;
extern const RecordSchema permission_mode;
extern const RecordSchema guardrails;
extern const RecordSchema pet_position;
extern const RecordSchema pet_enabled;
extern const RecordSchema pet_message;
extern const RecordSchema pet_take;
extern const RecordSchema skill_save;
extern const RecordSchema draft_edit;
extern const RecordSchema which_request;
extern const RecordSchema parent_record;
extern const RecordSchema select_record;
extern const RecordSchema team_create;
extern const RecordSchema team_converse;
extern const RecordSchema team_update;
extern const RecordSchema child_approval;
extern const RecordSchema clipboard_question;
extern const RecordSchema clipboard_text;
extern const RecordSchema window_focus_begin;
extern const RecordSchema window_focus_choice;
extern const RecordSchema window_focus_effect;
extern const RecordSchema viewer_ack;
extern const RecordSchema viewer_id_record;
extern const RecordSchema memory_add_request;
extern const RecordSchema memory_list_request;
extern const RecordSchema memory_delete_request;
extern const RecordSchema history_memory_change;
extern const RecordSchema recording_pause;
extern const RecordSchema skill_verify;
extern const RecordSchema channel_kind;
extern const RecordSchema mcp_server;
extern const RecordSchema remote_connect;
extern const RecordSchema remote_pin;
extern const RecordSchema remote_input;
}  // namespace records

}  // namespace ipc
