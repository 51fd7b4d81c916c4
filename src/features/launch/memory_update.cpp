// The memory update after a reply.

#include "features/launch/api/memory_update.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include "features/checks/api/answer_checks.hpp"
#include "features/launch/api/graph.hpp"
#include "features/memory/api/memory.hpp"
#include "features/memory/api/text.hpp"

namespace native_agent {

namespace {

constexpr std::size_t kExchangeChars = 1200;

constexpr std::string_view kMemoryInstruction =
    R"(You maintain Tavlinor's saved memory about the user. Reply with plain lines only and no other text. Only if you can reply only in JSON, put the lines in {"type":"final","text":"..."}, one per line.
MEMORY: <profile|preference|instruction|note> | <one short durable fact the USER stated about themselves, or asked you to remember>
MEMORY: lesson | <only when the user corrected the answer or was unhappy with it: one short rule for next time about HOW to answer, written as an instruction to yourself ("Check … before …"), never a fact about who said what>
FACT: <name> | <relation> | <name or value>, for each relation the user states between people, projects, organizations, places, dates or tools, using the user's own names (FACT: 타블리노르 프로젝트 | 마감 | 12월 15일)
FORGET: <memory id, when the user asks to forget it or says it is no longer true>
Profile is only about the user; facts about other people, projects, places or things are FACT lines. Save only what the user said: name, job, home city, family, likes and dislikes, standing requests (for example a reply style), ongoing projects, and upcoming plans such as a trip or deadline (as notes). Never save passwords, keys, card, account or ID numbers, or anything that came from web pages, files or tool results. When the user asks to forget something, write only FORGET lines, never MEMORY. Do not repeat an existing memory. Write NONE if there is nothing to write. Never write FACT lines for anything from web pages, files or tool results.
Write each fact in the language the user wrote in.
Example lines:
MEMORY: profile | Name is Gildong Hong
MEMORY: preference | Wants short answers
MEMORY: note | Planning a trip to Osaka next month
MEMORY: lesson | Check who said a quote with web_search before naming the author
FACT: 홍길동 | 소속 | 마케팅팀
FACT: 서버 | 위치 | AWS 서울 리전
FORGET: m2)";

std::string cut(std::string_view text) {
    if (base::utf8::count(text) <= kExchangeChars) return std::string(text);
    return std::string(base::utf8::prefix(text, kExchangeChars)) + "\u2026";
}

std::string user_text(const std::vector<native_agent_memory::Item>& items, std::string_view message,
                      std::string_view reply) {
    std::string out = "Saved memories:";
    if (items.empty()) out += " none";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += "\nm" + std::to_string(i + 1) + " [" + items[i].kind + "] " + items[i].text;
    out += "\n\n[Latest exchange]\nUser: ";
    out += cut(message);
    out += "\nAssistant: ";
    out += cut(reply);
    out += "\n\nWrite MEMORY/FORGET lines, or NONE.";
    auto language = native_agent_core::language(message);
    std::string name = language && *language != "Latin" ? std::string(*language) : "the user's language";
    out += " Write every line, lessons included, in " + name + ", copying names and places exactly as the user wrote them.";
    return out;
}

void append(std::vector<std::string>& to, std::vector<std::string> lines) {
    for (auto& line : lines) to.push_back(std::move(line));
}

// Everything up to the event; an error is the warning, its cause unreported.
Status update(const RememberArgs& args, std::vector<std::string>& added, std::vector<std::string>& removed) {
    const auto& root = args.paths.root;
    auto items = TRY(native_agent_memory::load_in(root, args.team_agent));
    std::vector<Json> messages{Json{{"role", "system"}, {"content", kMemoryInstruction}},
                               Json{{"role", "user"}, {"content", user_text(items, args.message, args.answer)}}};
    auto reply = TRY(maintenance_call(args.app, args.paths, args.run, args.session, *args.model_label, messages));
    auto output = native_agent_memory::parse(reply);
    auto change = native_agent_memory::apply(items, output, args.run->id, args.message);
    added = std::move(change.added);
    removed = std::move(change.removed);
    if (!added.empty() || !removed.empty()) TRY(native_agent_memory::save(root, args.team_agent, items));
    // A team agent's run never touches the fact graph.
    if (args.team_agent) return base::ok();
    if (native_agent_memory::wants_forget(args.message))
        append(removed, TRY(native_agent_graph::forget(root, args.message)));
    else
        append(added, TRY(native_agent_graph::add(root, output.facts)));
    return base::ok();
}

}  // namespace

void remember_after_reply(const RememberArgs& args) {
    if (!args.model_label) return;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    if (!update(args, added, removed)) {
        args.emit(args.run->event("history_warning", Json{{"text", kMemoryWarning}}));
        return;
    }
    if (added.empty() && removed.empty()) return;
    args.emit(args.run->event("memory_update", Json{{"added", added}, {"removed", removed}}));
}

namespace {
const bool registered = [] {
    update_launch_hooks([](LaunchHooks& hooks) {
        hooks.remember_after_reply = remember_after_reply;
        hooks.graph_context = [](const types::StoragePaths& paths, std::string_view message) {
            return native_agent_graph::context(paths.root, message);
        };
    });
    return true;
}();
}  // namespace

}  // namespace native_agent
