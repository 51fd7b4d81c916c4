// The memory block that the prompt of a run carries.

#include <algorithm>
#include <array>

#include "features/memory/api/memory.hpp"

namespace native_agent_memory {

namespace {

constexpr std::size_t kLinesLimit = 1500;

// Kinds that must be followed every time come first.
std::size_t kind_rank(std::string_view kind) {
    static constexpr std::array<std::string_view, 4> kFirst = {"lesson", "instruction", "preference", "profile"};
    auto at = std::find(kFirst.begin(), kFirst.end(), kind);
    return static_cast<std::size_t>(at - kFirst.begin());
}

}  // namespace

std::string block(std::string_view introduction, std::string_view heading, const std::vector<Item>& items) {
    std::vector<const Item*> sorted;
    sorted.reserve(items.size());
    for (const auto& item : items) sorted.push_back(&item);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Item* a, const Item* b) {
        auto ra = kind_rank(a->kind), rb = kind_rank(b->kind);
        if (ra != rb) return ra < rb;
        return a->updated_at > b->updated_at;
    });
    std::string lines;
    for (const Item* item : sorted) {
        std::string line = "\n- [" + item->kind + "] " + item->text;
        // A later, shorter line never jumps the queue: the block keeps the order.
        if (lines.size() + line.size() > kLinesLimit) break;
        lines += line;
    }
    std::string out(introduction);
    out += '\n';
    out += heading;
    out += lines;
    return out;
}

}  // namespace native_agent_memory
