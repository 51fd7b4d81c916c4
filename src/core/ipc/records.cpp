#include "core/ipc/records.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace ipc {

using nlohmann::json;

std::string describe_json(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::string quoted_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() && names.size() == 2 ? " or " : ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::string expected_fields(const RecordSchema& schema) {
    if (schema.fields.empty()) return "there are no fields";
    std::string out = schema.fields.size() == 1 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(schema.fields[i].key) + "`";
    }
    return out;
}

// Reads a whole number that must fit [lo, hi]; `name` is the type named in messages.
Result<json> read_integer(const json& v, std::string_view name, long double lo, long double hi) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (static_cast<long double>(n) > hi)
            return base::fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(name));
        return v;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (static_cast<long double>(n) < lo || static_cast<long double>(n) > hi)
            return base::fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(name));
        return v;
    }
    return base::fail(invalid_type(v, name));
}

Result<json> read_field(const Field& field, const json& v) {
    switch (field.type) {
        case FieldType::string:
            if (!v.is_string()) return base::fail(invalid_type(v, "a string"));
            return v;
        case FieldType::boolean:
            if (!v.is_boolean()) return base::fail(invalid_type(v, "a boolean"));
            return v;
        case FieldType::u32: return read_integer(v, "u32", 0, std::numeric_limits<std::uint32_t>::max());
        case FieldType::u64:
            return read_integer(v, "u64", 0, static_cast<long double>(std::numeric_limits<std::uint64_t>::max()));
        case FieldType::i32:
            return read_integer(v, "i32", std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
        case FieldType::any: return v;
        case FieldType::object:
            if (!v.is_object()) return base::fail(invalid_type(v, "a map"));
            return v;
        case FieldType::array:
            if (!v.is_array()) return base::fail(invalid_type(v, "a sequence"));
            return v;
        case FieldType::point: {
            if (!v.is_array()) return base::fail(invalid_type(v, "a point [x, y]"));
            if (v.size() != 2)
                return base::fail("invalid length " + std::to_string(v.size()) + ", expected a point [x, y] of 2 elements");
            for (const auto& c : v) TRY(read_integer(c, "u32", 0, std::numeric_limits<std::uint32_t>::max()));
            return v;
        }
        case FieldType::string_list: {
            if (!v.is_array()) return base::fail(invalid_type(v, "a sequence"));
            for (const auto& e : v)
                if (!e.is_string()) return base::fail(invalid_type(e, "a string"));
            return v;
        }
        case FieldType::string_map: {
            if (!v.is_object()) return base::fail(invalid_type(v, "a map"));
            for (const auto& [k, e] : v.items())
                if (!e.is_string()) return base::fail(invalid_type(e, "a string"));
            return v;
        }
        case FieldType::label: {
            if (!v.is_string())
                return base::fail(invalid_type(v, "one of " + quoted_list(field.labels)));
            const auto& s = v.get_ref<const std::string&>();
            for (auto l : field.labels)
                if (l == s) return v;
            return base::fail("unknown variant `" + s + "`, expected " +
                              (field.labels.size() == 1 ? "" : "one of ") + quoted_list(field.labels));
        }
    }
    return v;
}

json empty_value(const Field& field) {
    switch (field.type) {
        case FieldType::string: return "";
        case FieldType::string_list:
        case FieldType::array: return json::array();
        case FieldType::string_map:
        case FieldType::object: return json::object();
        case FieldType::boolean: return false;
        default: return nullptr;
    }
}

// Binds one field from its value, or from its absence (`v == nullptr`).
Result<json> bind_field(const Field& field, const json* v) {
    bool missing = v == nullptr;
    if (!missing && v->is_null() && field.absent != Absent::required && field.absent != Absent::null_refused)
        missing = true;
    if (missing) {
        switch (field.absent) {
            case Absent::required: return base::fail("missing field `" + std::string(field.key) + "`");
            case Absent::null:
                if (!field.default_label.empty()) return json(std::string(field.default_label));
                return json(nullptr);
            case Absent::empty:
            case Absent::null_refused: return empty_value(field);
            case Absent::default_false: return json(false);
        }
    }
    return read_field(field, *v);
}

}  // namespace

Result<json> read_record(const RecordSchema& schema, const json& value) {
    json out = json::object();
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            bool known = false;
            for (const auto& f : schema.fields)
                if (f.key == key) known = true;
            if (!known && !schema.ignore_unknown_keys)
                return base::fail("unknown field `" + key + "`, " + expected_fields(schema));
        }
        for (const auto& f : schema.fields) {
            auto it = value.find(std::string(f.key));
            out[std::string(f.key)] = TRY(bind_field(f, it == value.end() ? nullptr : &*it));
        }
        return out;
    }
    if (value.is_array()) {
        std::size_t n = schema.fields.size();
        std::size_t min = schema.min_array_length > n ? n : schema.min_array_length;
        if (value.size() < min || value.size() > n) {
            return base::fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                              std::string(schema.name) + " with " + std::to_string(n) +
                              (n == 1 ? " element" : " elements"));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto& f = schema.fields[i];
            out[std::string(f.key)] = TRY(bind_field(f, i < value.size() ? &value[i] : nullptr));
        }
        return out;
    }
    return base::fail(invalid_type(value, "struct " + std::string(schema.name)));
}

// ---------------------------------------------------------------------------
// The records. Field order is the declared order: it fixes the array form.

namespace records {
namespace {
using F = Field;
using T = FieldType;
using A = Absent;

constexpr std::string_view kPermissionModes[] = {"manual", "acceptEdits", "auto", "plan"};
constexpr std::string_view kClickButtons[] = {"left", "right", "double"};
constexpr std::string_view kTransports[] = {"stdio", "http"};

constexpr F nonce_f[] = {{"nonce", T::string}};
constexpr F id_f[] = {{"id", T::string}};
constexpr F run_id_f[] = {{"runId", T::string}};
constexpr F session_id_f[] = {{"sessionId", T::string}};
constexpr F shot_f[] = {{"sessionId", T::string}, {"name", T::string}};
constexpr F token_f[] = {{"token", T::string}};
constexpr F created_reveal_f[] = {{"runId", T::string}, {"actionId", T::string}, {"index", T::u64},
                                  {"nonce", T::string}, {"osSelectionConfirmed", T::boolean}};
constexpr F routine_f[] = {{"runId", T::string}, {"actionId", T::string}, {"nonce", T::string},
                           {"scopeAndTransmissionConfirmed", T::boolean}};
constexpr F tab_selection_f[] = {{"runId", T::string}, {"actionId", T::string}, {"index", T::u64},
                                 {"scopeConfirmed", T::boolean}};
constexpr F selected_text_copy_f[] = {{"runId", T::string}, {"actionId", T::string}, {"phase", T::string},
                                      {"nonce", T::string}, {"confirmed", T::boolean}};
constexpr F window_focus_decision_f[] = {{"runId", T::string}, {"actionId", T::string}, {"phase", T::string},
                                         {"nonce", T::string}, {"index", T::u64, A::null},
                                         {"confirmed", T::boolean}};
// The decision word is checked by the body, which has its own message for it.
constexpr F approval_decision_f[] = {{"runId", T::string}, {"actionId", T::string}, {"decision", T::string}};
constexpr F clipboard_main_f[] = {{"runId", T::string}, {"actionId", T::string}, {"phase", T::string},
                                  {"nonce", T::string}, {"confirmed", T::boolean}};
constexpr F clipboard_write_decision_f[] = {{"runId", T::string}, {"actionId", T::string}, {"nonce", T::string},
                                            {"systemReplacementConfirmed", T::boolean}};
constexpr F semantic_f[] = {{"runId", T::string}, {"actionId", T::string}, {"action", T::string},
                            {"effectConfirmed", T::boolean}};
constexpr F task_scope_f[] = {{"runId", T::string}, {"actionId", T::string}, {"nonce", T::string},
                              {"futureChangesAndTransmissionConfirmed", T::boolean}};
constexpr F app_intent_f[] = {{"runId", T::string}, {"actionId", T::string}, {"launchNew", T::boolean},
                              {"scopeConfirmed", T::boolean}};
constexpr F click_point_f[] = {{"runId", T::string}, {"actionId", T::string}, {"x", T::u32}, {"y", T::u32},
                               {"button", T::label, A::null, kClickButtons, "left"}};
constexpr F drag_points_f[] = {{"runId", T::string}, {"actionId", T::string}, {"start", T::point}, {"end", T::point}};
constexpr F existing_reveal_f[] = {{"runId", T::string}, {"actionId", T::string}, {"phase", T::string},
                                   {"nonce", T::string}, {"choice", T::any, A::null}, {"confirmed", T::boolean}};
constexpr F skill_local_f[] = {{"runId", T::string}, {"actionId", T::string}, {"stepIndex", T::u64},
                               {"phase", T::string}, {"choice", T::any, A::null}, {"effectConfirmed", T::boolean}};
constexpr F model_id_f[] = {{"modelId", T::string}};
constexpr F experimental_gguf_f[] = {{"enabled", T::boolean}, {"modelId", T::string, A::null}};
constexpr F enable_f[] = {{"enabled", T::boolean}};
constexpr F permission_mode_f[] = {{"mode", T::label, A::required, kPermissionModes}};
constexpr F guardrails_f[] = {{"mode", T::label, A::null, kPermissionModes, "manual"},
                              {"scope", T::string, A::empty},
                              {"allowed", T::string_list, A::empty},
                              {"forbidden", T::string_list, A::empty},
                              {"blockedTools", T::string_list, A::empty},
                              {"maxToolCalls", T::u32, A::null}};
constexpr F pet_position_f[] = {{"x", T::i32}, {"y", T::i32}};
constexpr F pet_message_f[] = {{"text", T::string}};
constexpr F pet_take_f[] = {{"nonce", T::string}, {"share_reply", T::boolean, A::default_false}};
constexpr F skill_save_f[] = {{"title", T::string}, {"draft", T::object}};
constexpr F draft_edit_f[] = {{"sessionId", T::string}, {"draft", T::object}};
constexpr F which_f[] = {{"command", T::string}};
constexpr F parent_f[] = {{"parentId", T::string}};
constexpr F select_f[] = {{"attempt", T::string}};
constexpr F team_create_f[] = {{"template", T::string}, {"focus", T::string, A::null}};
constexpr F team_converse_f[] = {{"items", T::array}, {"summon", T::string, A::null},
                                 {"release", T::boolean, A::default_false}, {"assign", T::any, A::null}};
constexpr F team_update_f[] = {{"id", T::string},          {"name", T::string, A::null},
                               {"report", T::string, A::null}, {"remove", T::boolean, A::null},
                               {"access", T::string, A::null}, {"placement", T::string, A::null}};
constexpr F child_approval_f[] = {{"parentId", T::string}, {"childId", T::string}, {"actionId", T::string},
                                  {"decision", T::string}};
constexpr F clipboard_question_f[] = {{"question", T::string}};
constexpr F clipboard_text_f[] = {{"text", T::string}};
constexpr F window_focus_begin_f[] = {{"localWindowTitlesReadConfirmed", T::boolean}};
constexpr F window_focus_choice_f[] = {{"runId", T::string}, {"nonce", T::string}, {"index", T::u64},
                                       {"confirmed", T::boolean}};
constexpr F window_focus_effect_f[] = {{"runId", T::string}, {"nonce", T::string}, {"confirmed", T::boolean}};
constexpr F viewer_ack_f[] = {{"nonce", T::string}, {"sha256", T::string}, {"bytes", T::u64}};
constexpr F viewer_id_f[] = {{"viewerId", T::string}};
constexpr F memory_add_f[] = {{"kind", T::string}, {"text", T::string}};
constexpr F memory_list_f[] = {{"agentId", T::string, A::null}};
constexpr F memory_delete_f[] = {{"id", T::string}, {"agentId", T::string, A::null}};
constexpr F history_memory_change_f[] = {{"enabled", T::boolean}, {"acceptModelTransfer", T::boolean},
                                         {"reviewNonce", T::string, A::null}};
constexpr F recording_pause_f[] = {{"sessionId", T::string}, {"paused", T::boolean}};
constexpr F skill_verify_f[] = {{"id", T::string}, {"ok", T::boolean}};
constexpr F channel_kind_f[] = {{"kind", T::string}};
// Optional members of a saved MCP server bind as empty values; null is refused.
constexpr F mcp_server_f[] = {{"id", T::string, A::null_refused},
                              {"name", T::string},
                              {"enabled", T::boolean},
                              {"transport", T::label, A::required, kTransports},
                              {"command", T::string, A::null_refused},
                              {"args", T::string_list, A::null_refused},
                              {"env", T::string_map, A::null_refused},
                              {"url", T::string, A::null_refused},
                              {"headers", T::string_map, A::null_refused}};
constexpr F remote_connect_f[] = {{"code", T::string, A::null}, {"peerId", T::string, A::null},
                                  {"pin", T::string, A::null}};
constexpr F remote_pin_f[] = {{"pin", T::string, A::null}};
constexpr F remote_input_f[] = {{"event", T::any}};
}  // namespace

const RecordSchema nonce_record{"Nonce", nonce_f};
const RecordSchema id_record{"Id", id_f};
const RecordSchema run_id_record{"RunId", run_id_f};
const RecordSchema session_id_record{"SessionId", session_id_f};
const RecordSchema shot_record{"Shot", shot_f};
const RecordSchema token_record{"Clear", token_f};
const RecordSchema created_reveal_decision{"CreatedRevealDecision", created_reveal_f};
const RecordSchema routine_decision{"RoutineDecision", routine_f};
const RecordSchema tab_selection_decision{"TabSelectionDecision", tab_selection_f};
const RecordSchema selected_text_copy_decision{"SelectedTextCopyDecision", selected_text_copy_f};
const RecordSchema window_focus_decision{"WindowFocusDecision", window_focus_decision_f};
const RecordSchema approval_decision{"ApprovalDecision", approval_decision_f};
const RecordSchema clipboard_main_decision{"ClipboardMainDecision", clipboard_main_f};
const RecordSchema clipboard_write_decision{"ClipboardWriteDecision", clipboard_write_decision_f};
const RecordSchema semantic_decision{"SemanticDecision", semantic_f};
const RecordSchema task_scope_decision{"TaskScopeDecision", task_scope_f};
const RecordSchema app_intent_decision{"AppIntentDecision", app_intent_f};
const RecordSchema click_point_request{"NativeClickPointRequest", click_point_f};
const RecordSchema drag_points_request{"NativeDragPointsRequest", drag_points_f};
const RecordSchema existing_reveal_decision{"ExistingRevealDecision", existing_reveal_f};
const RecordSchema skill_local_decision{"SkillLocalDecision", skill_local_f};
const RecordSchema model_id_record{"SelectModel", model_id_f};
const RecordSchema experimental_gguf_request{"ExperimentalGguf", experimental_gguf_f};
const RecordSchema enable_record{"Enable", enable_f};
const RecordSchema permission_mode{"PermissionMode", permission_mode_f};
const RecordSchema guardrails{"Guardrails", guardrails_f};
const RecordSchema pet_position{"FloatingPetPositionRequest", pet_position_f, true};
const RecordSchema pet_enabled{"FloatingPetEnabledRequest", enable_f, true};
const RecordSchema pet_message{"Message", pet_message_f};
const RecordSchema pet_take{"Take", pet_take_f};
const RecordSchema skill_save{"Save", skill_save_f};
const RecordSchema draft_edit{"DraftEdit", draft_edit_f};
const RecordSchema which_request{"WhichRequest", which_f};
const RecordSchema parent_record{"Parent", parent_f};
const RecordSchema select_record{"Select", select_f};
const RecordSchema team_create{"Create", team_create_f};
const RecordSchema team_converse{"Converse", team_converse_f};
const RecordSchema team_update{"Update", team_update_f};
const RecordSchema child_approval{"Approval", child_approval_f};
const RecordSchema clipboard_question{"Start", clipboard_question_f};
const RecordSchema clipboard_text{"Start", clipboard_text_f};
const RecordSchema window_focus_begin{"Begin", window_focus_begin_f};
const RecordSchema window_focus_choice{"Choice", window_focus_choice_f};
const RecordSchema window_focus_effect{"Effect", window_focus_effect_f};
const RecordSchema viewer_ack{"Ack", viewer_ack_f};
const RecordSchema viewer_id_record{"Id", viewer_id_f};
const RecordSchema memory_add_request{"AddRequest", memory_add_f};
const RecordSchema memory_list_request{"ListRequest", memory_list_f, false, 0};
const RecordSchema memory_delete_request{"DeleteRequest", memory_delete_f, false, 1};
const RecordSchema history_memory_change{"Change", history_memory_change_f};
const RecordSchema recording_pause{"Pause", recording_pause_f};
const RecordSchema skill_verify{"Verify", skill_verify_f};
const RecordSchema channel_kind{"KindRequest", channel_kind_f};
const RecordSchema mcp_server{"Server", mcp_server_f};
const RecordSchema remote_connect{"ConnectRequest", remote_connect_f};
const RecordSchema remote_pin{"PinRequest", remote_pin_f};
const RecordSchema remote_input{"InputRequest", remote_input_f};
}  // namespace records

}  // namespace ipc
