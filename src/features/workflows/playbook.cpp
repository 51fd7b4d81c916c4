#include "features/workflows/api/playbook.hpp"

namespace native_agent_playbook {

std::optional<Playbook> best_match(const types::StoragePaths&, std::string_view) { return std::nullopt; }

void mark_used(const types::StoragePaths&, std::string_view, std::string_view) {}

std::string note(const Playbook& playbook) {
    std::string out = "HOST_PLAYBOOK: A past task of this kind (";
    // The title's words, one space apart.
    std::string words;
    std::size_t i = 0;
    const std::string& t = playbook.title;
    while (i < t.size()) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < t.size() && !(t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
        if (i > start) {
            if (!words.empty()) words += ' ';
            words.append(t, start, i - start);
        }
    }
    out += words;
    out += ") worked with these steps. Follow them where they fit, using this request's own dates and values; skip "
           "steps that do not apply.\n";
    for (std::size_t n = 0; n < playbook.steps.size(); ++n) {
        if (n) out += '\n';
        out += std::to_string(n + 1) + ". " + playbook.steps[n];
    }
    return out;
}

}  // namespace native_agent_playbook
