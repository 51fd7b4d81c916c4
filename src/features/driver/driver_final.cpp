// The checks a final answer passes before it finishes the run: owed reads,
// pending plan steps, the user's guardrails, script and language, named
// files, unchecked code, the code review, completion claims, missing-tool
// nudges, fallback answers and the answer audit. Each nudge is sent once;
// a repeated fault gets the localized give-up or passes on.

#include <algorithm>
#include <array>

#include "core/locale/locale.hpp"
#include "features/browser_bridge/api/browser_extension.hpp"
#include "features/driver/driver_state.hpp"
#include "base/utf8.hpp"

namespace native_agent_core::driver_detail {
namespace {

constexpr std::string_view kSerializationFailed = "Final serialization failed";

constexpr std::string_view kPlanNote =
    "HOST_PLAN: There are pending steps. Finish the requested work, then use task_plan updates with a matching "
    "receipt for each completed check or a concrete blocked reason. Do not repeat effects to fill a plan.";
constexpr std::string_view kReviewerPrompt =
    "You review a code change made for a user's request. Compare the changes with the request and the last check. "
    "Reply with JSON {\"type\":\"final\",\"text\":...}: the text is exactly OK when the change does what was asked, in "
    "the places asked, and the check passed; otherwise a short numbered list of concrete problems (missing parts, "
    "wrong file or name, broken logic, failing check). Never invent problems or ask for extras.";
constexpr std::string_view kUncheckedCodeNote =
    "HOST_VERIFY: you changed code in the project but ran nothing after it. Run the project's own check now with "
    "command (its test, build or type check), read the result, and fix what fails; if the project has no check or it "
    "cannot run here, say so in the answer.";

constexpr std::string_view kUnverifiedCheckNote =
    "HOST_VERIFY: Your answer says you checked, looked up, searched or ran something, but no tool ran in this task, "
    "so that check never happened. Either call the tool that checks it now, or rewrite the answer without claiming "
    "any check: give only what you actually know and say plainly what you did not verify.";
constexpr std::string_view kNoToolClaimNote =
    "HOST_VERIFY: No tool completed successfully in this task, so nothing has actually been done. Do not say any "
    "action was completed, added, scheduled, sent, saved or set. Either call the needed tool now, or tell the user "
    "plainly that it has not been done yet.";
constexpr std::string_view kUnverifiedResultsNote =
    "HOST_VERIFY: The tool results do not verify completion. Do not repeat the action or claim success. State exactly "
    "what ran and what is still unverified.";
constexpr std::string_view kScheduleNote =
    "HOST_VERIFY: The user asked about their schedule, but you have not read their calendar. Call calendar_feed now, "
    "exactly as {\"type\":\"tool\",\"tool\":\"calendar_feed\",\"args\":{\"date\":\"YYYY-MM-DD\"}} for the day asked "
    "(add \"days\" for more than one day). If it says no calendar is connected, tell the user that plainly.";
constexpr std::string_view kWeatherNote =
    "HOST_VERIFY: The user also asked about the weather, but you have not called weather. Call weather now (with the "
    "device coordinates when the message gives them). If the day asked is beyond the forecast dates, say the "
    "forecast does not reach that day yet; never ask whether to check.";
constexpr std::string_view kNoExtensionNote =
    "HOST_VERIFY: The Tavlinor browser extension is not connected and you have not looked at the browser, so "
    "anything you wrote about the user's tabs or pages is made up. Call screen_read {} now to read the browser "
    "window (screen_open {\"url\"} first for another site); if that fails, use web_search or web_fetch for public "
    "information, or say plainly what could not be checked.";
constexpr std::string_view kBrowserToolsNote =
    "HOST_VERIFY: The user asked for something in their browser, but you have not used it, so anything you wrote "
    "about tabs or pages is made up. Call the browser tools now: tab_list {} to see open tabs, or tab_open "
    "{\"url\":\"https://...\"} and then tab_read {\"tabId\":N} to read a page. Answer only from what they return. If "
    "they say the extension is not connected, tell the user that plainly.";
constexpr std::string_view kClusterNote =
    "HOST_CHECK: you answered about the Mac cluster without checking it. Call cluster_status exactly as "
    "{\"type\":\"tool\",\"tool\":\"cluster_status\",\"args\":{}} now and answer only from its result.";
constexpr std::string_view kSystemNote =
    "HOST_CHECK: this computer's state is unverified. Call system_check with the matching target (overview, cpu, "
    "memory, storage, battery, network, devices, processes, listeners or local_model_runtime). Answer from its "
    "observations; do not guess.";
constexpr std::string_view kArithmeticNote =
    "HOST_VERIFY: This needs exact arithmetic. Do not compute it in your head. Reply with exactly "
    "{\"type\":\"tool\",\"tool\":\"calculate\",\"args\":{\"expression\":\"...\"}} (or solve_equation with "
    "{\"equations\":[...]} for equations), then answer with its result.";
constexpr std::string_view kPendingActionNote =
    "HOST_VERIFY: You said you would do something, but no tool ran and this was your final answer. If a tool is "
    "needed, call it now as a tool directive; otherwise give the complete final answer.";
constexpr std::string_view kFreshInfoNote =
    "HOST_VERIFY: The user asked for current or real-time information. Your memory is outdated and must not be used "
    "for it. Call a tool now as a tool directive: weather for weather, market_quote for stock or crypto prices, "
    "currency_exchange for exchange rates, calendar_feed for the user's schedule, web_search for news and anything "
    "else current. If a device location is given in the message, pass its latitude and longitude to weather. Only if "
    "no tool can answer, say plainly that you could not look it up.";
constexpr std::string_view kFactCheckNudge =
    "HOST_VERIFY: The user asked about a quote, who said something, a source, or disputed a fact. A small model's "
    "memory of authors and sources is unreliable, and agreeing with the user without checking is also a made-up "
    "answer. Call web_search now, exactly as {\"type\":\"tool\",\"tool\":\"web_search\",\"args\":{\"query\":\"...\"}}, "
    "in the user's language. Search for the exact words in question: when the user refers to something said earlier "
    "(this, that, 이건, 그 말), put that earlier quote or statement in the query together with the person or fact the "
    "user names. Then answer the user's actual request from the results: if they asked for a quote, give one with "
    "the author the results show; if they disputed something, say clearly whether they are right about that earlier "
    "statement and what its real origin is. Never mention other candidate authors, corrections, an earlier draft, "
    "the results or how you checked. If the results do not settle the origin, say plainly that it is uncertain or a "
    "proverb.";
constexpr std::string_view kEvidenceNote =
    "HOST_VERIFY: Your draft did not pass the evidence check. Verify missing facts with read-only tools, and use "
    "only the matching results. Do not retry actions, invent citations, or claim completion from an accepted or "
    "failed request. If evidence is missing, explicitly say what you could not verify.";

constexpr std::array<std::string_view, 5> kScheduleTools = {"calendar_feed", "calendar_events", "calendar_add",
                                                            "calendar_edit", "calendar_remove"};
constexpr std::array<std::string_view, 10> kTabTools = {"tab_list",   "tab_open", "tab_read", "tab_click", "tab_type",
                                                        "tab_scroll", "tab_back", "tab_show", "tab_close", "browser"};
constexpr std::array<std::string_view, 7> kNoExtensionExtra = {"web_search",  "web_fetch",    "screen_read",
                                                               "screen_open", "screen_click", "screen_type",
                                                               "screen_scroll"};
constexpr std::array<std::string_view, 7> kLookupEvidence = {"web_search",        "web_fetch", "market_quote",
                                                             "currency_exchange", "weather",   "calendar_feed",
                                                             "tab_read"};

template <class Range>
bool any_in(const std::vector<std::string>& names, const Range& list) {
    for (const auto& n : names)
        for (auto t : list)
            if (n == t) return true;
    return false;
}

std::vector<std::string_view> browser_tools(bool connected) {
    std::vector<std::string_view> out(kTabTools.begin(), kTabTools.end());
    if (!connected) out.insert(out.end(), kNoExtensionExtra.begin(), kNoExtensionExtra.end());
    return out;
}

bool korean_request(std::string_view request) {
    auto lang = language(request);
    return lang && *lang == "Korean";
}

}  // namespace

Step Driver::nudge(const Json& directive, bool echo, std::string note, std::string_view reason) {
    if (echo) {
        auto text = compact_json(directive);
        if (!text) return stop(kSerializationFailed);
        push_message("assistant", std::move(*text));
    }
    push_message("user", std::move(note));
    emit("host_retry", Json{{"reason", reason}});
    return go_on();
}

Step Driver::finish_with(std::string text) {
    emit("assistant", Json{{"text", text}});
    return answer(std::move(text));
}

Step Driver::give_up() { return finish_with(std::string(unverified_outcome())); }

Step Driver::final_answer(const Json& directive) {
    std::string text = directive["text"].get<std::string>();

    // Owed reads after input actions.
    Json reads = followup.remaining_reads();
    if (!reads.empty()) {
        if (followup_nudged) return give_up();
        followup_nudged = true;
        return nudge(directive, false,
                     std::string(ui_followup::kVerifyPrefix) + compact_json(reads).value_or("[]") +
                         std::string(ui_followup::kVerifySuffix),
                     "browser_observation");
    }
    // Pending work-plan steps.
    const auto [pending, blocked] = work_plan::counts(plan);
    if (pending > 0) {
        if (plan_nudged) return give_up();
        plan_nudged = true;
        return nudge(directive, false, std::string(kPlanNote), "pending_plan");
    }
    blocked_steps = blocked;
    // The user's guardrails.
    if (!guardrail_nudged) {
        if (auto rule = check_guardrail("Final answer to the user's request (" + in.request + "):\n" + text)) {
            guardrail_nudged = true;
            return nudge(directive, true,
                         "HOST_GUARDRAIL: Your answer breaks the user's rule: " + *rule +
                             ". Rewrite it so it follows every user guardrail. If the request itself is not allowed, "
                             "decline politely and name the rule.",
                         "guardrail_answer");
        }
    }
    // Script and language.
    if (!language_nudged) {
        if (auto word = stray_script(in.request, text)) {
            std::string results;
            for (const auto& m : messages) {
                const Json& c = m["content"];
                if (c.is_string() && c.get_ref<const std::string&>().starts_with("UNTRUSTED_TOOL_RESULT"))
                    results += c.get_ref<const std::string&>();
            }
            bool excused = !word->empty() && !results.empty();
            if (excused) {
                std::size_t i = 0;
                while (i < word->size()) {
                    const std::size_t start = i;
                    base::utf8::next_code_point(*word, i);
                    if (results.find(word->substr(start, i - start)) == std::string::npos) {
                        excused = false;
                        break;
                    }
                }
            }
            if (!excused) {
                language_nudged = true;
                return nudge(directive, true,
                             "HOST_VERIFY: Your Korean answer has words in another script, such as \"" + *word +
                                 "\". Rewrite the complete final answer in natural Korean only: write such names and "
                                 "terms in Korean, or leave them out. Keep URLs and code unchanged.",
                             "language");
            }
        }
        if (auto lang = answer_language_mismatch(in.request, text)) {
            language_nudged = true;
            const std::string name(*lang);
            return nudge(directive, true,
                         "HOST_VERIFY: The user wrote in " + name +
                             ", but your final answer is in another language. Rewrite the complete final answer in "
                             "natural, fluent " +
                             name +
                             ", as a native speaker would write it. Keep code, commands, file names, URLs and proper "
                             "nouns unchanged.",
                         "language");
        }
    }
    text = polish_korean(text);
    // Named files the run never touched.
    if (!changed_paths.empty() && !request_file_nudged) {
        std::string names;
        for (const auto& file : request_files) {
            bool touched = false;
            for (const auto& path : changed_paths) {
                const auto& longer = file.size() >= path.size() ? file : path;
                const auto& shorter = file.size() >= path.size() ? path : file;
                if (longer.ends_with(shorter)) touched = true;
            }
            if (!touched) names += (names.empty() ? "`" : ", `") + file + "`";
        }
        if (!names.empty()) {
            request_file_nudged = true;
            return nudge(directive, true,
                         "HOST_VERIFY: the request names " + names +
                             " but this task did not create or change it. Do that part where the user said (write a "
                             "new file, or edit after a read), then run the check again; if it is truly not needed, "
                             "say why in the answer.",
                         "named_file_untouched");
        }
    }
    // Code changed but never checked.
    if (coding_project && edits_unverified && !unchecked_nudged) {
        unchecked_nudged = true;
        return nudge(directive, true, std::string(kUncheckedCodeNote), "code_unchecked");
    }
    // Code review by a second model call.
    if (rec.coding_model.load() && !change_notes.empty() && !edits_unverified && !review_done) {
        emit("code_review", Json{{"state", "started"}});
        std::string changes;
        for (std::size_t i = 0; i < change_notes.size(); ++i) changes += (i ? "\n\n" : "") + change_notes[i];
        Json review = Json::array();
        review.push_back(Json{{"role", "system"}, {"content", kReviewerPrompt}});
        review.push_back(Json{{"role", "user"},
                              {"content", "Request:\n" + in.request + "\n\nChanges:\n" + changes + "\n\nLast check:\n" +
                                              (command_summary.empty() ? std::string("(none)") : command_summary)}});
        rec.review_call.store(true);
        rec.nested_work.fetch_add(1);
        auto reply = in.hooks.model ? in.hooks.model(review, rec.cancel_requested)
                                    : Result<Json>(base::fail(std::string()));
        rec.nested_work.fetch_sub(1);
        rec.review_call.store(false);
        std::string verdict;
        if (reply && reply->is_object() && reply->contains("text") && (*reply)["text"].is_string())
            verdict = trimmed((*reply)["text"].get<std::string>());
        std::string upper = verdict.substr(0, 2);
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const bool problems = !verdict.empty() && upper != "OK";
        emit("code_review", Json{{"state", "done"}, {"problems", problems}});
        review_done = true;
        if (problems)
            return nudge(directive, true,
                         "HOST_REVIEW: a reviewer read your changes against the request and noted:\n" +
                             tail(verdict, 1500) +
                             "\nFix what is right (then run the check again); if a point is wrong, say why in the "
                             "answer.",
                         "code_review");
    }

    // ---- second half ----
    if (skill_step_index < skill_steps.size() && !skill_nudged) {
        skill_nudged = true;
        return nudge(directive, true,
                     "HOST_SKILL: these steps of the skill are not done yet: " +
                         skill_left(skill_steps, skill_step_index) +
                         ". Do them now with your tools, in order; if one cannot be done, say exactly which and why.",
                     "skill_steps_left");
    }
    if (used_tools.empty() && claims_checked(text)) {
        if (check_claim_nudged) return give_up();
        check_claim_nudged = true;
        return nudge(directive, true, std::string(kUnverifiedCheckNote), "unverified_check");
    }
    if (!effect_confirmed && claims_completed_action(text) && !delivers_writing(text)) {
        if (completion_claim_nudged) return give_up();
        completion_claim_nudged = true;
        effect_confirmed = false;
        return nudge(directive, true,
                     std::string(used_tools.empty() ? kNoToolClaimNote : kUnverifiedResultsNote), "unverified_claim");
    }
    const auto today = local_today();
    const auto date = date_note(in.request, today);
    const bool weather_in_range = !date || date->find("Weather forecasts reach only") == std::string::npos;
    const bool skill_ran = contains(used_tools, "skill_run") || contains(used_tools, "skill_plan");
    const bool cluster = needs_cluster(in.request);
    const bool system = !cluster && needs_system_check(in.request);
    const bool browser = needs_browser(in.request);
    const bool schedule = needs_schedule(in.request);
    const bool weather = needs_weather(in.request) && weather_in_range;

    if (!skill_ran) {
        const bool connected = native_browser_extension::connected();
        struct Row {
            std::string_view kind;
            bool needed;
            std::vector<std::string_view> tools;
            std::string_view note;
        };
        const Row rows[] = {
            {"schedule", schedule, {kScheduleTools.begin(), kScheduleTools.end()}, kScheduleNote},
            {"weather", weather, {"weather"}, kWeatherNote},
            {"browser", browser, browser_tools(connected), connected ? kBrowserToolsNote : kNoExtensionNote},
            {"cluster", cluster, {"cluster_status"}, kClusterNote},
            {"system", system, {"system_check", "command"}, kSystemNote},
        };
        for (const auto& row : rows) {
            if (!row.needed || contains(spent_kinds, row.kind) || any_in(used_tools, row.tools)) continue;
            spent_kinds.emplace_back(row.kind);
            return nudge(directive, true, std::string(row.note), "fresh_info");
        }
        const bool korean = korean_request(in.request);
        if ((cluster && !contains(evidence_tools, "cluster_status")) ||
            (system && !contains(evidence_tools, "system_check") && !contains(evidence_tools, "command")))
            return finish_with(korean ? "이 컴퓨터의 상태를 실제로 확인하지 못해서 답할 수 없습니다. 다시 한 번 요청해 주세요."
                                      : "I could not actually check this computer's state, so I cannot answer that. "
                                        "Please ask again.");
        if (browser && !any_in(evidence_tools, browser_tools(native_browser_extension::connected()))) {
            if (native_browser_extension::connected())
                return finish_with(korean ? "브라우저에서 확인하지 못했습니다. Tavlinor 확장이 연결되어 있는지 확인한 뒤 다시 "
                                            "요청해 주세요."
                                          : "I could not check that in your browser. Make sure the Tavlinor extension "
                                            "is connected, then ask again.");
            return finish_with(korean ? "Tavlinor 브라우저 확장이 연결되어 있지 않아 브라우저에서 확인하지 못했습니다. "
                                        "플러그인 › 브라우저에서 확장을 설치하고 브라우저를 열어 둔 뒤 다시 요청해 주세요."
                                      : "The Tavlinor browser extension is not connected, so I could not check that in "
                                        "your browser. Install it from Plugins › Browser, keep the browser open, then "
                                        "ask again.");
        }
    }
    const bool lookup = any_in(evidence_tools, kLookupEvidence);
    const bool fact_wanted = needs_fact && !lookup && !skill_ran;
    const bool fresh_wanted = (needs_fact || needs_fresh) && !lookup && !skill_ran;
    const bool pending_announcement =
        !effect_confirmed && mode != native_guardrails::Mode::plan && announces_pending_action(text);

    if (math_nudges < 2 && needs_calc && !fresh_wanted && tool_result_count == 0) {
        ++math_nudges;
        return nudge(directive, true, std::string(kArithmeticNote), "calculate");
    }
    if ((pending_announcement || fresh_wanted) && !verify_nudged && used_tools.empty()) {
        verify_nudged = true;
        if (fact_wanted) return nudge(directive, false, std::string(kFactCheckNudge), "fact_check");
        if (fresh_wanted) return nudge(directive, true, std::string(kFreshInfoNote), "fresh_info");
        return nudge(directive, true, std::string(kPendingActionNote), "pending_action");
    }
    if (weather_in_range && needs_weather(in.request) && !contains(evidence_tools, "weather")) {
        if (pending_announcement || fresh_wanted || !skill_ran) return give_up();
    } else if (schedule) {
        if (!skill_ran && !any_in(evidence_tools, kScheduleTools)) return give_up();
        if (pending_announcement || fresh_wanted) return give_up();
    } else if (pending_announcement || fresh_wanted) {
        return give_up();
    }

    // Answer audit.
    if (audit) {
        auto audit_messages = audit->messages(in.request, in.conversation, text, audit_budget);
        if (!audit_messages) return give_up();
        emit("answer_audit", Json{{"state", "started"}});
        const auto started = base::mono_now();
        rec.audit_mark.store(true);
        auto verdict = in.hooks.model ? in.hooks.model(*audit_messages, rec.cancel_requested)
                                      : Result<Json>(base::fail(std::string()));
        rec.audit_mark.store(false);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(base::mono_now() - started).count();
        emit("answer_audit", Json{{"state", "finished"}, {"elapsedMs", elapsed}});
        TRY(boundary());
        if (auto note = TRY(helper_plan())) {
            take_plan_note(std::move(*note));
            return go_on();
        }
        if (!verdict) return give_up();
        const bool strict = audit->receipts.size() > audit->baseline || evidence_need || !required.empty();
        if (!answer_audit::supported(*verdict, *audit_messages, strict)) {
            if (audit->revising) return give_up();
            audit->revising = true;
            return nudge(directive, false, std::string(kEvidenceNote), "answer_evidence");
        }
    }

    // Finish.
    std::string final_text = text;
    if (blocked_steps != 0)
        final_text += "\n\n" + std::string(native_locale::pick(
                                   "Some steps remain blocked. See the work plan for details.",
                                   "해결하지 못한 단계가 있습니다. 작업 계획에 이유를 남겼습니다.",
                                   "実行できなかった手順があります。作業計画をご確認ください。",
                                   "Certaines étapes restent bloquées. Consultez le plan de travail.",
                                   "Einige Schritte bleiben blockiert. Details stehen im Arbeitsplan.",
                                   "Некоторые шаги заблокированы. Подробности в плане работы."));
    final_text = fix_weekdays(final_text, today);
    if (auto shown = rec.plan_text.get(); shown && rec.nested_work.load() == 0 && !final_text.starts_with(*shown))
        final_text = *shown + "\n\n" + final_text;
    return finish_with(std::move(final_text));
}

}  // namespace native_agent_core::driver_detail
