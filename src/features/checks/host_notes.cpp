#include "features/checks/host_notes.hpp"

#include <vector>

#include "features/browser_bridge/api/browser_extension.hpp"
#include "features/checks/date_notes.hpp"
#include "features/checks/request_classifiers.hpp"
#include "features/checks/text.hpp"

namespace native_agent_core {

std::string with_host_notes(std::string_view request, std::chrono::year_month_day today) {
    std::string out(request);
    if (needs_fact_check(request)) {
        out += "\n\n";
        out += kFactCheckNote;
    }
    if (auto note = date_note(request, today)) {
        out += "\n\n";
        out += *note;
    }

    std::vector<std::string_view> hints;
    if (needs_weather(request)) hints.push_back(kWeatherHint);
    if (needs_schedule(request)) {
        std::string t = text::lower(request);
        bool creates = text::contains_any(t, {"추가", "등록", "넣어", "잡아", "만들어", "add ", "create", "schedule a"});
        bool changes = text::contains_any(t, {"삭제", "지워", "취소", "바꿔", "변경", "옮겨", "수정"});
        hints.push_back(creates && !changes ? kCalendarAddHint : kCalendarReadHint);
    }
    if (needs_cluster(request))
        hints.push_back(kClusterHint);
    else if (needs_system_check(request))
        hints.push_back(kComputerCheckHint);
    bool browser = needs_browser(request);
    if (browser) {
        if (!native_browser_extension::connected()) {
            hints.push_back(kScreenToolsHint);
        } else {
            std::string t = text::lower(request);
            if (text::contains_any(t, {"탭 목록", "열린 탭", "탭 뭐", "open tabs", "my tabs", "list tabs"}))
                hints.push_back(kTabListHint);
            else if (wants_user_tab(request))
                hints.push_back(kUserTabHint);
            else
                hints.push_back(kTabOpenHint);
        }
    }
    if (!hints.empty()) {
        out += "\n\nHOST_PLAN: Before answering, call ";
        for (std::size_t i = 0; i < hints.size(); ++i) {
            if (i) out += ", then ";
            out += hints[i];
        }
        out += ". Then answer only what was asked, from those results";
        if (browser) out += "; never show tab ids";
        out += ".";
    }
    return out;
}

}  // namespace native_agent_core
