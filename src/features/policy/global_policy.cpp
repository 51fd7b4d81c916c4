#include "features/policy/global_policy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "features/workspace_files/api/read_bytes.hpp"

namespace native_global_policy {

using base::json::Value;

namespace {

std::unexpected<std::string> fail(std::string_view message) { return base::fail(std::string(message)); }

// ---- name tables ---------------------------------------------------------

const std::vector<std::string_view> kTargets = {
    "image_edit", "skill_run_prepare", "skill_run", "workflow_run_prepare", "workflow_create",
    "sessions_queue", "sessions_collect", "sessions_spawn", "sessions_send", "workspace_find",
    "workspace_read", "copy_selected_text", "clipboard_write", "open_existing_document",
    "reveal_existing_file", "reveal_created_file", "window_focus", "workspace_create",
    "workspace_edit_copy", "workspace_replace_preserved", "workspace_quarantine_preserved",
    "workspace_edit_original_content", "read", "write", "edit", "exec", "process", "browser",
    "desktop_action", "desktop_click", "desktop_scroll", "desktop_press", "image_generate",
    "music_generate", "video_generate", "schedule_once", "tts_voices", "tts_export", "calendar_list",
    "calendar_create", "calendar_events", "calendar_delete", "desktop_text", "document_viewer_capture",
    "capture_prepare", "web_fetch", "web_search", "weather", "market_quote", "currency_exchange",
    "github_issue_preview", "github_issue_create", "github_read_file", "github_list_pull_requests",
    "github_file_preview", "github_file_commit", "github_branch_preview", "github_branch_create",
    "github_pr_preview", "github_pr_create", "github_pr_comment_preview", "github_pr_comment_create",
    "github_comment_preview", "github_comment_create", "memory_get", "memory_search", "mcp",
    "apple_notes", "apple_reminders", "calendar_feed", "calendar_add", "calendar_edit",
    "calendar_remove", "gmail_search", "gmail_read", "gmail_send", "drive_search", "drive_read",
    "tab_list", "tab_open", "tab_read", "tab_click", "tab_type", "tab_scroll", "tab_back", "tab_show",
    "tab_close", "skill_plan", "team_delegate", "team_report", "team_knowledge", "team_summon",
    "cluster_status", "system_check", "remote_connect", "remote_view", "remote_click", "remote_type",
    "remote_key", "remote_scroll", "skill_schedule", "calculate", "solve_equation",
    "create_spreadsheet", "edit_spreadsheet", "create_presentation", "edit_presentation",
    "create_document", "edit_document", "read_office",
};

// Targets that may be written by name in an allow or deny list.
const std::set<std::string_view> kNamedTargets = {
    "read", "edit", "exec", "write", "process", "browser", "weather", "skill_run", "web_fetch",
    "image_edit", "tts_voices", "tts_export", "web_search", "memory_get", "calendar_add",
    "desktop_text", "market_quote", "schedule_once", "calendar_list", "desktop_click",
    "desktop_press", "memory_search", "sessions_send", "workspace_find", "workspace_read",
    "image_generate", "music_generate", "video_generate", "desktop_action", "desktop_scroll",
    "sessions_queue", "sessions_spawn", "workflow_create", "calendar_create", "calendar_delete",
    "calendar_events", "capture_prepare", "workspace_create", "github_read_file", "github_pr_create",
    "sessions_collect", "skill_run_prepare", "github_pr_preview", "currency_exchange",
    "github_file_commit", "workspace_edit_copy", "github_issue_create", "github_file_preview",
    "workflow_run_prepare", "github_issue_preview", "github_branch_create", "github_branch_preview",
    "github_comment_create", "github_comment_preview", "document_viewer_capture",
    "github_pr_comment_create", "github_list_pull_requests", "github_pr_comment_preview",
    "workspace_replace_preserved", "workspace_quarantine_preserved", "workspace_edit_original_content",
};

// Outside-project names without a target here: accepted, cover nothing.
const std::set<std::string_view> kInertNames = {
    "apply_patch", "image", "nodes", "message", "gateway", "canvas", "subagents", "agents_list",
    "sessions_list", "sessions_history", "session_status", "sessions_yield",
};

const std::map<std::string_view, std::set<std::string_view>> kCoverage = {
    {"tts", {"tts_voices", "tts_export"}},
    {"cron", {"schedule_once"}},
    {"calendar", {"calendar_list", "calendar_create", "calendar_events", "calendar_delete"}},
    {"calendar_add", {"calendar_create", "calendar_add"}},
    {"calendar.add", {"calendar_create"}},
    {"workflow.create", {"workflow_create"}},
    {"calendar_events", {"calendar_list", "calendar_events"}},
    {"calendar.events", {"calendar_list", "calendar_events"}},
    {"group:fs", {"read", "write", "edit", "open_existing_document", "reveal_existing_file", "reveal_created_file"}},
    {"group:runtime", {"exec", "process"}},
    {"group:web", {"web_fetch", "web_search", "weather", "market_quote", "currency_exchange"}},
    {"group:memory", {"memory_get", "memory_search"}},
    {"group:sessions", {"sessions_queue", "sessions_collect", "sessions_spawn", "sessions_send"}},
    {"group:ui",
     {"skill_run_prepare", "skill_run", "workflow_run_prepare", "workflow_create", "open_existing_document",
      "reveal_existing_file", "reveal_created_file", "window_focus", "browser", "desktop_action",
      "desktop_click", "desktop_scroll", "desktop_press", "calendar_list", "calendar_create",
      "calendar_events", "calendar_delete", "desktop_text", "document_viewer_capture", "capture_prepare"}},
    {"group:zuvodoze",
     {"image_edit", "skill_run_prepare", "skill_run", "workflow_run_prepare", "workflow_create",
      "sessions_queue", "sessions_collect", "sessions_spawn", "sessions_send", "browser", "image_generate",
      "music_generate", "video_generate", "schedule_once", "tts_voices", "tts_export", "calendar_list",
      "calendar_create", "calendar_events", "calendar_delete", "web_fetch", "web_search", "weather",
      "market_quote", "currency_exchange", "memory_get", "memory_search"}},
};

// Names of the coverage table that an allow list accepts (group:zuvodoze is
// deny-only).
const std::set<std::string_view> kCoveringAllowNames = {
    "*", "tts", "cron", "calendar", "calendar.add", "workflow.create", "calendar.events", "group:fs",
    "group:ui", "group:web", "group:memory", "group:runtime", "group:sessions",
};

const std::set<std::string_view> kSections = {
    "ui", "acp", "env", "cli", "web", "mcp", "meta", "auth", "cron", "talk", "tools", "audio",
    "media", "hooks", "wizard", "update", "skills", "models", "agents", "memory", "logging", "browser",
    "secrets", "plugins", "session", "gateway", "nodeHost", "bindings", "messages", "commands",
    "channels", "broadcast", "approvals", "discovery", "canvasHost", "diagnostics",
};

const std::set<std::string_view> kWorkspaceTargets = {
    "workspace_find", "workspace_read", "workspace_create", "workspace_edit_copy",
    "workspace_replace_preserved", "workspace_quarantine_preserved", "workspace_edit_original_content",
};

const std::set<std::string_view> kCodingProfile = {
    "read", "edit", "exec", "write", "process", "web_fetch", "memory_get", "memory_search",
};

bool is_target(std::string_view name) {
    return std::find(kTargets.begin(), kTargets.end(), name) != kTargets.end();
}

bool is_empty_object(const Value& v) { return v.is_object() && v.empty(); }

const Value* member(const Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

bool only_members(const Value& object, std::initializer_list<std::string_view> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
    }
    return true;
}

bool ascii_and_short(std::string_view text) {
    if (text.size() > 256) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool model_chars(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

Value tools_document(const Value& tools) {
    Value doc = Value::object();
    doc["tools"] = tools;
    return doc;
}

struct Agents {
    std::optional<NameSet> main_layer;
};

// Step 4 and 5 of the computation: the agents section.
Result<std::optional<NameSet>> check_agents(const Value& doc, bool main_actor);

Result<NameSet> compute(const Value& doc, const std::optional<std::string>& host_model, bool main_actor);

Result<std::vector<std::string>> read_list(const Value* list, bool deny) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    if (!list->is_array()) return fail("Invalid saved allow/deny list");
    if (list->size() > 256) return fail("Saved tool list too long");
    for (const Value& element : *list) {
        if (!element.is_string()) return fail("Saved tool names must be strings");
    }
    for (const Value& element : *list) {
        const auto& text = element.get_ref<const std::string&>();
        out.push_back(TRY(deny ? normalize_deny_entry(text) : normalize_entry(text)));
    }
    return out;
}

Result<std::optional<NameSet>> check_agents(const Value& doc, bool main_actor) {
    const Value* agents = member(doc, "agents");
    if (agents == nullptr) return std::optional<NameSet>{};
    if (!agents->is_object()) return fail("Invalid saved agents config");
    std::vector<const Value*> checked;
    if (const Value* defaults = member(*agents, "defaults")) {
        if (!defaults->is_object()) return fail("Invalid agent defaults");
        checked.push_back(defaults);
    }
    const Value* main_agent = nullptr;
    if (const Value* list = member(*agents, "list")) {
        if (!list->is_array()) return fail("Invalid agent list");
        if (!main_actor) {
            for (const Value& element : *list) {
                if (!element.is_object()) return fail("Invalid saved agent");
                checked.push_back(&element);
            }
        } else if (list->size() == 1) {
            const Value& element = (*list)[0];
            if (!element.is_object()) return fail("Invalid saved main agent");
            const Value* id = member(element, "id");
            if (id == nullptr || !id->is_string() || *id != "main" || !only_members(element, {"id", "tools"}))
                return fail("Saved agent identity or extra settings require an explicit native importer");
            main_agent = &element;
        } else if (list->size() > 1) {
            return fail("Native main actor supports only a single saved main agent");
        }
    }
    for (const Value* agent : checked) {
        if (const Value* tools = member(*agent, "tools")) {
            bool ok = tools->is_object() &&
                      (tools->empty() || (tools->size() == 1 && tools->contains("profile") &&
                                          (*tools)["profile"].is_string() && (*tools)["profile"] == "full"));
            if (!ok) return fail("Per-agent tool restrictions require a native importer");
        }
        if (const Value* sandbox = member(*agent, "sandbox")) {
            bool ok = sandbox->is_object() && sandbox->size() == 1 && sandbox->contains("mode") &&
                      (*sandbox)["mode"].is_string() && (*sandbox)["mode"] == "off";
            if (!ok) return fail("Active/unknown sandbox restrictions cannot be replaced by unsandboxed native tools");
        }
    }
    if (main_agent != nullptr) {
        if (const Value* tools = member(*main_agent, "tools")) {
            if (!tools->is_object()) return fail("Invalid saved main agent tools");
            if (!only_members(*tools, {"allow", "deny", "profile"}))
                return fail("Complex saved main-agent tools require a native importer");
            return std::optional<NameSet>(TRY(compute(tools_document(*tools), std::nullopt, false)));
        }
    }
    return std::optional<NameSet>{};
}

Result<NameSet> compute(const Value& doc, const std::optional<std::string>& host_model, bool main_actor) {
    // 2. includes, 3. extension sections
    if (includes(doc)) return fail("Config includes require a supported native importer");
    for (std::string_view name : {"plugins", "hooks", "approvals", "mcp", "acp"}) {
        if (const Value* section = member(doc, name); section != nullptr && !is_empty_object(*section))
            return base::fail("Configured " + std::string(name) + " requires a native importer; model tools are unavailable");
    }
    // 4, 5. agents and the main-agent layer
    std::optional<NameSet> main_layer = TRY(check_agents(doc, main_actor));
    // 6. global tools
    Value empty = Value::object();
    const Value* tools_member = member(doc, "tools");
    const Value& tools = tools_member != nullptr ? *tools_member : empty;
    if (!tools.is_object()) return fail("Invalid global tools policy");
    if (!only_members(tools, {"fs", "deny", "allow", "profile", "subagents", "byProvider"}))
        return fail("Complex global tools policy is unsupported; no fallback");
    // 7. file scope
    const Value* fs = member(tools, "fs");
    const Value* profile = member(tools, "profile");
    if (fs != nullptr) {
        if (!fs->is_object()) return fail("Invalid global file-tool scope");
        if (!(fs->size() == 1 && fs->contains("workspaceOnly") && (*fs)["workspaceOnly"] == true))
            return fail("Only global fs.workspaceOnly=true is supported");
        if (profile != nullptr && profile->is_string() && *profile != "coding" && *profile != "full")
            return fail("File scope with this profile requires explicit profile-expansion support");
    }
    // 8. child deny list, as a check only
    TRY(configured_child_deny(tools));
    // 9. provider layer
    std::optional<NameSet> provider_layer;
    if (const Value* by_provider = member(tools, "byProvider")) {
        if (!by_provider->is_object()) return fail("Invalid saved provider policy");
        if (by_provider->size() > 64) return fail("Too many saved provider policies");
        if (!by_provider->empty()) {
            if (!valid_host_model(host_model))
                return fail("Saved provider restrictions require a verified OpenAI host model; local/unknown provider unsupported");
            std::map<std::string, NameSet> layers;
            for (auto it = by_provider->begin(); it != by_provider->end(); ++it) {
                const std::string& name = it.key();
                bool canonical = name == "openai";
                if (!canonical && name.starts_with("openai/")) {
                    std::string_view model = std::string_view(name).substr(7);
                    canonical = !model.empty() && model.size() <= 128 && model_chars(model);
                }
                if (!canonical) return fail("Noncanonical/unknown provider policy key requires a native importer");
                if (!it.value().is_object()) return fail("Invalid provider layer");
                if (!only_members(it.value(), {"allow", "deny", "profile"}))
                    return fail("Complex provider policy requires a native importer");
                layers[name] = TRY(compute(tools_document(it.value()), std::nullopt, false));
            }
            if (auto it = layers.find("openai/" + *host_model); it != layers.end()) {
                provider_layer = it->second;
            } else if (auto it2 = layers.find("openai"); it2 != layers.end()) {
                provider_layer = it2->second;
            }
        }
    }
    // 10. profile
    std::string profile_name = "full";
    if (profile != nullptr) {
        if (!profile->is_string()) return fail("Invalid saved profile");
        profile_name = profile->get<std::string>();
        if (profile_name != "full" && profile_name != "coding" && profile_name != "minimal" &&
            profile_name != "messaging")
            return fail("Unsupported saved tools profile");
    }
    // 11. lists
    std::vector<std::string> allow = TRY(read_list(member(tools, "allow"), false));
    std::vector<std::string> deny = TRY(read_list(member(tools, "deny"), true));
    // 12. browser rule
    const Value* browser = member(doc, "browser");
    bool browser_admissible = browser == nullptr || is_empty_object(*browser);
    // 13. result
    NameSet result;
    for (std::string_view t : kTargets) {
        bool admitted = profile_name == "full"     ? !(fs != nullptr && kWorkspaceTargets.contains(t))
                        : profile_name == "coding" ? kCodingProfile.contains(t)
                                                   : false;
        if (!admitted) continue;
        if (provider_layer && !provider_layer->contains(std::string(t))) continue;
        if (main_layer && !main_layer->contains(std::string(t))) continue;
        if (t == "browser" && !browser_admissible) continue;
        if (std::any_of(deny.begin(), deny.end(), [&](const std::string& e) { return matches_entry(e, t); })) continue;
        if (!allow.empty() &&
            std::none_of(allow.begin(), allow.end(), [&](const std::string& e) { return matches_entry(e, t); }))
            continue;
        result.emplace(t);
    }
    return result;
}

}  // namespace

// ---- reader --------------------------------------------------------------

bool override_set() {
    const char* value = std::getenv(kOverrideVariable);
    return value != nullptr && value[0] != '\0';
}

Result<std::optional<Bytes>> read_config(const std::string& root) {
    if (override_set()) return fail(kOverrideRefused);
    // Walk the two components without following links; a missing entry ends
    // the walk (the file is then absent).
    std::string partial = root;
    for (std::string_view component : {kConfigFolder, kConfigFile}) {
        partial += '/';
        partial += component;
        struct stat st {};
        if (::lstat(partial.c_str(), &st) != 0) {
            if (errno == ENOENT) break;
            return fail(kCannotInspectPath);
        }
        if (S_ISLNK(st.st_mode)) return fail(kSymlinkRefused);
    }
    const std::string file = root + "/" + std::string(kConfigRelative);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<Bytes>{};
        return fail(kCannotInspectFile);
    }
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxConfigBytes)) return fail(kNotRegularOrLarge);

    std::string bytes;
    {
        auto session = native_read_bytes::ReadBytesSession::begin("native-global-policy", root,
                                                                  base::mono_now() + std::chrono::seconds(3));
        if (!session) return fail(kCannotPin);
        std::atomic<bool> no_stop{false};
        auto read = session->read("native-global-policy", "config", kConfigRelative, no_stop);
        if (!read) return fail(kCannotRead);
        bytes = std::move(*read);
    }
    if (bytes.size() > kMaxConfigBytes) return fail(kGrewWhileReading);
    return std::optional<Bytes>(std::move(bytes));
}

std::optional<Value> Unique::parse(std::string_view bytes) {
    auto parsed = base::json::parse_strict(bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// ---- names ---------------------------------------------------------------

const std::vector<std::string_view>& policy_targets() { return kTargets; }

const NameSet& child_capable() {
    static const NameSet set = {
        "read", "edit", "exec", "write", "process", "browser", "web_fetch", "github_read_file",
        "github_pr_create", "github_pr_preview", "github_file_commit", "github_issue_create",
        "github_file_preview", "github_issue_preview", "github_branch_create", "github_branch_preview",
        "github_comment_create", "github_comment_preview", "github_pr_comment_create",
        "github_list_pull_requests", "github_pr_comment_preview",
    };
    return set;
}

Result<std::string> normalize_entry(std::string_view text) {
    if (!ascii_and_short(text)) return fail("Unsupported saved tool name");
    std::string name = base::text::ascii_lower(base::text::trim_ascii(text, base::text::Ascii::html));
    if (name == "bash") name = "exec";
    if (name == "apply-patch") name = "apply_patch";
    if (kNamedTargets.contains(name) || kCoveringAllowNames.contains(name) || kInertNames.contains(name))
        return name;
    return fail("Unknown/plugin/pattern tool restriction is unsupported, not ignored");
}

Result<std::string> normalize_deny_entry(std::string_view text) {
    if (auto entry = normalize_entry(text)) return entry;
    if (!ascii_and_short(text)) return fail("Unsupported deny restriction");
    std::string name = base::text::ascii_lower(base::text::trim_ascii(text, base::text::Ascii::html));
    if (name == "group:zuvodoze") return name;
    if (name.ends_with('*')) {
        std::string_view prefix = std::string_view(name).substr(0, name.size() - 1);
        bool chars_ok = !prefix.empty() && std::all_of(prefix.begin(), prefix.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
        bool known = chars_ok && std::any_of(kTargets.begin(), kTargets.end(),
                                             [&](std::string_view t) { return t.starts_with(prefix); });
        if (known) return name;
        return fail("Only a known native-tool deny prefix with one trailing wildcard is supported");
    }
    return fail("Unsupported deny restriction");
}

bool matches_entry(std::string_view entry, std::string_view t) {
    if (entry == t || entry == "*") return true;
    if (entry.ends_with('*') && t.starts_with(entry.substr(0, entry.size() - 1))) return true;
    auto it = kCoverage.find(entry);
    return it != kCoverage.end() && it->second.contains(t);
}

Result<std::string> target(std::string_view tool) {
    if (tool == "command") return std::string("exec");
    if (tool != "exec" && is_target(tool)) return std::string(tool);
    return fail("Unsupported native policy target");
}

bool includes(const Value& value) {
    if (value.is_object()) {
        if (value.contains("$include")) return true;
        for (const auto& [key, child] : value.items())
            if (includes(child)) return true;
    } else if (value.is_array()) {
        for (const Value& child : value)
            if (includes(child)) return true;
    }
    return false;
}

bool valid_host_model(const std::optional<std::string>& host_model) {
    return host_model && !host_model->empty() && host_model->size() <= 128 && model_chars(*host_model);
}

Result<NameSet> allowed_names_for_actor(const std::optional<Bytes>& config,
                                        const std::optional<std::string>& host_model, bool main_actor) {
    Value doc = Value::object();
    if (config) {
        auto parsed = Unique::parse(*config);
        if (!parsed) return fail("Saved tool policy requires unambiguous plain JSON; duplicates/JSON5 unsupported");
        if (!parsed->is_object()) return fail("Saved config must be a JSON object");
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
            if (!kSections.contains(it.key()))
                return fail("Unknown saved configuration section; native tool policy unavailable");
        }
        doc = std::move(*parsed);
    }
    return compute(doc, host_model, main_actor);
}

// ---- child allowances ----------------------------------------------------

Result<std::vector<std::string>> configured_child_deny(const Value& tools) {
    const Value* subagents = member(tools, "subagents");
    if (subagents == nullptr) return std::vector<std::string>{};
    if (!subagents->is_object()) return fail("Invalid child tool restrictions");
    if (!(subagents->size() == 1 && subagents->contains("tools"))) return fail("Only subagents.tools.deny is supported");
    const Value& child_tools = (*subagents)["tools"];
    if (!child_tools.is_object()) return fail("Invalid child tools");
    if (!(child_tools.size() == 1 && child_tools.contains("deny")))
        return fail("Child allow/alsoAllow/other settings require an importer");
    const Value& deny = child_tools["deny"];
    if (!deny.is_array()) return fail("Child deny must be an array");
    if (deny.size() > 256) return fail("Child deny list too long");
    for (const Value& element : deny)
        if (!element.is_string()) return fail("Child deny names must be strings");
    std::vector<std::string> out;
    for (const Value& element : deny) out.push_back(TRY(normalize_deny_entry(element.get_ref<const std::string&>())));
    return out;
}

Result<NameSet> child_allowed(const std::optional<Bytes>& config, const std::optional<std::string>& host_model) {
    std::optional<Value> doc;
    if (config) {
        doc = Unique::parse(*config);
        if (!doc) return fail("Invalid child policy JSON");
        if (!doc->is_object()) return fail("Invalid child configuration");
        for (std::string_view name : {"session", "channels", "bindings", "broadcast", "commands"}) {
            if (doc->contains(std::string(name)))
                return base::fail("Child " + std::string(name) + " authority is unsupported");
        }
        if (const Value* agents = member(*doc, "agents")) {
            if (!agents->is_object()) return fail("Invalid child agents configuration");
            if (!only_members(*agents, {"list", "defaults"})) return fail("Unknown child agent selection settings");
            if (const Value* defaults = member(*agents, "defaults"); defaults != nullptr && !is_empty_object(*defaults))
                return fail("Child defaults/model/workspace/sandbox/bootstrap overrides are unsupported");
        }
    }
    NameSet main_set = TRY(allowed_names_for_actor(config, host_model, true));
    std::vector<std::string> deny;
    if (doc) {
        if (const Value* tools = member(*doc, "tools")) deny = TRY(configured_child_deny(*tools));
    }
    NameSet result;
    for (const std::string& name : main_set) {
        if (!child_capable().contains(name)) continue;
        if (std::any_of(deny.begin(), deny.end(), [&](const std::string& e) { return matches_entry(e, name); }))
            continue;
        result.insert(name);
    }
    return result;
}

// ---- upgrade projection --------------------------------------------------

std::string canonical_json(const Value& value) { return base::json::dump(value, base::json::Style::compact, false); }

Result<Projection> upgrade_projection(std::string_view config) {
    if (config.size() > kMaxConfigBytes) return fail("Policy exceeds64KiB");
    auto doc = Unique::parse(config);
    if (!doc) return fail("Ambiguous or malformed policy; no transition");
    if (!doc->is_object()) return fail("Policy must be object");
    static const Value kEligible = Value::parse(R"({"internal":{"enabled":false}})");
    const Value* hooks = member(*doc, "hooks");
    if (hooks == nullptr || *hooks != kEligible)
        return fail("Only exact hooks.internal.enabled=false with no other hook fields is eligible");
    (*doc)["hooks"] = Value::object();
    Projection out;
    out.bytes = canonical_json(*doc);
    NameSet allowed = TRY(allowed_names_for_actor(out.bytes, std::nullopt, true));
    out.allowed.assign(allowed.begin(), allowed.end());
    return out;
}

}  // namespace native_global_policy
