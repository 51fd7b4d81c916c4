#include "core/run/ui_followup.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/tools/tool_failed.hpp"

namespace native_agent_core::ui_followup {

namespace {
constexpr std::array<std::string_view, 7> kActions = {"tab_type",    "tab_back",     "tab_click",    "tab_scroll",
                                                      "screen_type", "screen_click", "screen_scroll"};

bool one_of(auto const& list, std::string_view tool) { return std::find(list.begin(), list.end(), tool) != list.end(); }
}  // namespace

void Followup::observe(std::string_view tool, nlohmann::json& result) {
    if (!result.is_object() || tool_failed(result)) return;
    std::optional<Target> target;
    const bool tab_tool = tool.starts_with("tab_");
    const bool screen_tool = tool.starts_with("screen_");
    if (tab_tool) {
        auto it = result.find("tabId");
        if (it != result.end()) {
            if (it->is_number_unsigned()) target = Tab{it->get<std::uint64_t>()};
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                target = Tab{static_cast<std::uint64_t>(it->get<std::int64_t>())};
        }
    } else if (screen_tool) {
        auto it = result.find("observationScope");
        if (it != result.end()) {
            if (it->is_string()) target = Scope{it->get<std::string>()};
            result.erase(it);
        }
    }

    if (tool == "tab_read" || tool == "screen_read") {
        if (!target) return;
        const auto before = entries_.size();
        std::erase_if(entries_, [&](const auto& e) { return e.first == *target; });
        if (entries_.size() != before) result["postActionObservation"] = true;
        return;
    }
    if (!one_of(kActions, tool)) return;

    const Target t = target.value_or(Unscoped{});
    nlohmann::json required = nlohmann::json::object();
    if (const auto* tab = std::get_if<Tab>(&t)) {
        required["tool"] = "tab_read";
        required["args"] = nlohmann::json{{"tabId", tab->id}};
    } else if (std::holds_alternative<Scope>(t)) {
        required["tool"] = "screen_read";
        auto browser = result.find("browser");
        required["args"] = nlohmann::json{{"browser", browser == result.end() ? nlohmann::json(nullptr) : *browser}};
    } else {
        required["tool"] = tab_tool ? "tab_read" : "screen_read";
        required["args"] = nlohmann::json::object();
    }
    std::erase_if(entries_, [&](const auto& e) { return e.first == t; });
    entries_.emplace_back(t, required);
    result["accepted"] = true;
    result["completionVerified"] = false;
    result["requiredObservation"] = std::move(required);
}

bool Followup::blocks(std::string_view tool, const nlohmann::json& args) const {
    static constexpr std::array<std::string_view, 5> kTabInput = {"tab_type", "tab_back", "tab_click", "tab_close",
                                                                  "tab_scroll"};
    static constexpr std::array<std::string_view, 4> kScreenInput = {"screen_type", "screen_open", "screen_click",
                                                                     "screen_scroll"};
    bool tab_input = one_of(kTabInput, tool);
    if (tool == "tab_open") {
        const auto it = args.is_object() ? args.find("newTab") : args.end();
        tab_input = !(args.is_object() && it != args.end() && it->is_boolean() && it->get<bool>());
    }
    if (tab_input) {
        if (entries_.empty()) return false;
        const auto it = args.is_object() ? args.find("tabId") : args.end();
        if (args.is_object() && it != args.end() && it->is_number_integer()) {
            // A negative id names no tab entry, but unscoped input still blocks it.
            const bool non_negative = it->is_number_unsigned() || it->get<std::int64_t>() >= 0;
            const std::uint64_t id = non_negative ? it->get<std::uint64_t>() : 0;
            return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
                if (std::holds_alternative<Unscoped>(e.first)) return true;
                const auto* tab = std::get_if<Tab>(&e.first);
                return non_negative && tab && tab->id == id;
            });
        }
        return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) {
            return std::holds_alternative<Tab>(e.first) || std::holds_alternative<Unscoped>(e.first);
        });
    }
    if (one_of(kScreenInput, tool)) {
        return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) {
            return std::holds_alternative<Scope>(e.first) || std::holds_alternative<Unscoped>(e.first);
        });
    }
    return false;
}

nlohmann::json Followup::remaining_reads() const {
    nlohmann::json reads = nlohmann::json::array();
    for (const auto& e : entries_) reads.push_back(e.second);
    return reads;
}

}  // namespace native_agent_core::ui_followup
