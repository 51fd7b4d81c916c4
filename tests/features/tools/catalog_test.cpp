#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "features/launch/api/system_prompt.hpp"
#include "features/tools/agent_catalog.hpp"
#include "features/tools/agent_desktop_prompts.hpp"
#include "core/tools/tool_names.hpp"

using namespace native_agent;

namespace {
constexpr const char* kToday = "2026-12-16 (Wed), UTC+09:00";

std::vector<Family> families(SchemaOptions options = {}) {
    options.today_line = kToday;
    auto result = schema_entries(options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : std::vector<Family>{};
}

const Family* find(const std::vector<Family>& fs, std::string_view name) {
    for (const auto& f : fs)
        for (const auto& n : f.names)
            if (n == name) return &f;
    return nullptr;
}
}  // namespace

TEST(ToolCatalog, FamiliesCoverEveryToolOnceAndMeetRegistryLimits) {
    auto fs = families({.desktop_entries = desktop_entries({.press = true, .scroll = true, .semantic = true,
                                                            .click = true, .text = true},
                                                           true),
                        .capture_opt_in = true,
                        .image_attached = true});
    std::set<std::string> seen;
    for (const auto& f : fs) {
        EXPECT_GE(f.descriptor.size(), 1u);
        EXPECT_LE(f.descriptor.size(), 4096u) << f.names.front();
        EXPECT_EQ(f.descriptor.find('\0'), std::string::npos);
        for (const auto& n : f.names) {
            EXPECT_TRUE(native_agent_core::is_supported_tool_name(n)) << n;
            EXPECT_TRUE(seen.insert(n).second) << "twice: " << n;
        }
    }
    // Everything except tool_schema, mcp, the hint-only calendar tools and the
    // remote tools without descriptors has a family.
    std::set<std::string> without = {"tool_schema", "mcp", "calendar_add", "calendar_edit", "calendar_remove",
                                     "remote_view", "remote_click", "remote_type", "remote_key", "remote_scroll"};
    for (std::string_view n : native_agent_core::kToolNames)
        EXPECT_EQ(seen.count(std::string(n)), without.count(std::string(n)) ? 0u : 1u) << n;
}

TEST(ToolCatalog, OrderAndOptionalFamilies) {
    auto plain = families();
    ASSERT_EQ(plain.size(), 68u);
    EXPECT_EQ(plain[0].names.front(), "task_plan");
    EXPECT_EQ(plain[0].descriptor.front(), 'F');  // white space trimmed
    EXPECT_EQ(plain[27].names, (std::vector<std::string>{"calculate", "solve_equation"}));
    EXPECT_EQ(plain[56].names.front(), "browser");
    EXPECT_EQ(plain[57].names.front(), "workspace_find");
    EXPECT_EQ(plain[58].names.front(), "open_existing_document");
    EXPECT_EQ(plain.back().names.front(), "skill_run_prepare");

    auto full = families({.desktop_entries = {std::string(desktop_entry::kScroll)},
                          .capture_opt_in = true,
                          .image_attached = true});
    ASSERT_EQ(full.size(), 72u);
    EXPECT_EQ(full[58].names.front(), "desktop_scroll");
    EXPECT_EQ(full[58].descriptor.front(), '\n');
    EXPECT_EQ(full[69].names.front(), "document_viewer_capture");
    EXPECT_EQ(full[70].names.front(), "capture_prepare");
    EXPECT_EQ(full[71].names.front(), "image_edit");

    adjust_schema_families(full, false, 1, std::string("mcp:{server,tool,arguments:object};x"));
    EXPECT_EQ(full.back().names.front(), "mcp");
}

TEST(ToolCatalog, CutFamiliesStopAtTheirMarkers) {
    auto fs = families();
    EXPECT_EQ(find(fs, "weather")->descriptor, "weather:location OR latitude,longitude;C,kmh.");
    EXPECT_EQ(find(fs, "memory_get")->descriptor,
              "memory_{get:path,from/lines?(positive);search:query,max_results?|source=native_history,query(opt-in).}"
              "Memory:host-root keywords.");
    const Family* github = find(fs, "github_pr_preview");
    EXPECT_EQ(github, find(fs, "github_pr_create"));
    EXPECT_EQ(github->names.size(), 14u);
    EXPECT_TRUE(github->descriptor.starts_with("GitHub:owner,repo."));
    EXPECT_TRUE(find(fs, "tts_export")->descriptor.starts_with("tts_{voices"));
    EXPECT_TRUE(find(fs, "calendar_delete")->descriptor.starts_with("calendar_{list"));
    EXPECT_TRUE(find(fs, "sessions_send")->descriptor.starts_with("sessions_{queue"));
    EXPECT_TRUE(find(fs, "command")->descriptor.starts_with("command {\"command\":\"shell\""));
    const std::string& browser = find(fs, "browser")->descriptor;
    EXPECT_TRUE(browser.starts_with("Browser:action,profile"));
    EXPECT_NE(browser.find("nonces.\npdf_first_page:"), std::string::npos);
    const std::string& folders = find(fs, "workspace_read")->descriptor;
    EXPECT_TRUE(folders.starts_with("Folders:") && folders.ends_with("no retries.\n"));
}

TEST(ToolCatalog, MissingMarkersAreRefused) {
    std::string text = catalogue_text(kToday);
    struct Case { std::string from; std::string to; const char* error; };
    for (const auto& c : std::vector<Case>{{"GitHub:", "Gh:", "Host schema start missing"},
                                           {"Browser:", "Brows:", "Host schema end missing"},
                                           {"Folders:", "Fold:", "Schema end missing"},
                                           {"Workspace:host-root", "W:", "Schema end missing"}}) {
        std::string edited = text;
        for (auto pos = edited.find(c.from); pos != std::string::npos; pos = edited.find(c.from))
            edited.replace(pos, c.from.size(), c.to);
        auto r = schema_entries_from(edited, {});
        ASSERT_FALSE(r) << c.from;
        EXPECT_EQ(r.error(), c.error) << c.from;
    }
}

TEST(ToolCatalog, WorkerAdjustmentsForSequenceLimit) {
    struct Case { bool sequence; unsigned limit; const char* seconds; };
    for (auto c : {Case{true, 8, "900"}, Case{true, 3, "300"}, Case{false, 1, "300"}}) {
        auto fs = families({.desktop_entries = {std::string(desktop_entry::kPress)}, .desktop_sequence = c.sequence});
        adjust_schema_families(fs, c.sequence, c.limit, std::nullopt);
        const std::string& skill = find(fs, "skill_run")->descriptor;
        EXPECT_TRUE(skill.ends_with(" Host selected run action limit=" + std::to_string(c.limit) +
                                    ";whole plan must fit remaining shared budget;" + c.seconds +
                                    "s fixed overall skill deadline,each local review<=300s;no renewal."))
            << skill;
        const std::string& press = find(fs, "desktop_press")->descriptor;
        if (c.sequence)
            EXPECT_TRUE(press.starts_with("\nDesktop max" + std::to_string(c.limit) +
                                          "total,fresh-state+approval/step:"))
                << press;
        else
            EXPECT_EQ(press.find("Desktop max"), std::string::npos);
        EXPECT_EQ(find(fs, "mcp"), nullptr);
    }
}

TEST(ToolCatalog, ToolBlockLines) {
    std::string block = tool_block(kToday, false, std::nullopt);
    EXPECT_TRUE(block.starts_with(std::string("Tavlinor.Today ") + kToday + ".Reply in the user's language."));
    EXPECT_TRUE(block.ends_with("\nBrowser host:unavailable: no active managed browser."));
    EXPECT_NE(block.find("\nCanonical tools:task_plan,agent,cluster_status,system_check,team_delegate,team_report,"
                         "team_knowledge,team_summon,apple_notes,"),
              std::string::npos);
    EXPECT_NE(block.find("\nWorkspace:host-root,relative paths only."), std::string::npos);
    // The header line is shared with the catalogue text.
    std::string catalogue = catalogue_text(kToday);
    EXPECT_EQ(block.substr(0, block.find('\n')), catalogue.substr(0, catalogue.find('\n')));
    EXPECT_TRUE(catalogue.ends_with("Report failures."));

    std::string line = canonical_tool_line(false);
    EXPECT_EQ(line.find("browser"), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 117);
    std::string with_mcp = canonical_tool_line(true);
    EXPECT_NE(with_mcp.find("team_summon,mcp,apple_notes"), std::string::npos);
    EXPECT_TRUE(tool_block(kToday, true, std::string("tavlinor-profile")).ends_with("Browser host:tavlinor-profile."));
}

TEST(ToolCatalog, DirectPromptEntries) {
    std::string out;
    append_direct_prompt_entries(out, {.capture_opt_in = true, .main_run_not_workflow_step = true,
                                       .image_attached = true});
    EXPECT_EQ(out,
              "\ncapture_prepare:{purpose<=256B}.Opt-in Main,once screen capture+separate local-PDF review;no "
              "upload/OCR/focus/scroll.\nworkflow_create:title,steps[{title,userMessage}];1-8,total8KiB.Saves only;"
              "fresh review to run.workflow_run_prepare:id.Reviews saved requests;never runs.User launches later in "
              "GUI.skill_run_prepare:id;GUI subset review only,not execution.image_edit:image_index(0|1),prompt,size."
              "Attached image only;fresh actual-image OpenAI/cost review;once.");
    std::string workflow_step;
    append_direct_prompt_entries(workflow_step, {.image_attached = true});
    EXPECT_EQ(workflow_step, "");
}

TEST(ToolCatalog, TodayLineUsesLocalOffsetAndEnglishWeekday) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    // 2026-12-15T20:30:00Z is Wednesday morning in Seoul.
    auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{20} +
             std::chrono::minutes{30};
    EXPECT_EQ(today_line(t), "2026-12-16 (Wed), UTC+09:00");
    setenv("TZ", "America/St_Johns", 1);
    tzset();
    EXPECT_EQ(today_line(t), "2026-12-15 (Tue), UTC-03:30");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(ToolCatalog, RunPromptAndFamiliesTogether) {
    ToolPromptOptions options{.today_line = kToday,
                              .desktop_entries = {std::string(desktop_entry::kPress), std::string(desktop_entry::kScroll)},
                              .desktop_sequence = true,
                              .action_limit = 5,
                              .has_main_actor = true,
                              .direct = {.capture_opt_in = true}};
    std::string prompt = tool_prompt(options);
    EXPECT_EQ(prompt.find("max3total"), std::string::npos);
    auto desktop = prompt.find("\ndesktop_(accepted!=done,newMain,opt-in,no focus/retry,max5total,");
    auto capture = prompt.find("\ncapture_prepare:");
    ASSERT_NE(desktop, std::string::npos);
    ASSERT_NE(capture, std::string::npos);
    EXPECT_LT(prompt.find("\nBrowser host:"), desktop);
    EXPECT_LT(desktop, capture);
    options.has_main_actor = false;
    EXPECT_EQ(tool_prompt(options).find("capture_prepare:"), std::string::npos);

    auto fs = run_schema_families({.today_line = kToday, .desktop_entries = options.desktop_entries, .desktop_sequence = true},
                                  5, std::nullopt);
    ASSERT_TRUE(fs);
    EXPECT_TRUE(find(*fs, "desktop_scroll")->descriptor.starts_with("\nDesktop max5total,"));
    EXPECT_NE(find(*fs, "skill_run")->descriptor.find("limit=5;"), std::string::npos);
}
