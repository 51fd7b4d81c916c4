#include <gtest/gtest.h>

#include "features/memory/api/memory.hpp"

namespace m = native_agent_memory;

namespace {

m::Item item(std::string kind, std::string text, std::uint64_t at) {
    return m::Item{"id-" + text.substr(0, 8), std::move(kind), std::move(text), at, std::nullopt};
}

}  // namespace

TEST(MemoryBlock, KindsFirstInTheirOrderThenNewestFirst) {
    std::vector<m::Item> items{item("fact", "lives in Busan", 5), item("profile", "name is Jin", 1),
                               item("lesson", "old lesson", 1), item("preference", "short answers", 2),
                               item("lesson", "new lesson", 9), item("instruction", "use metric", 3),
                               item("event", "trip in May", 7)};
    EXPECT_EQ(m::block("Intro.", "Heading:", items),
              "Intro.\nHeading:"
              "\n- [lesson] new lesson\n- [lesson] old lesson\n- [instruction] use metric"
              "\n- [preference] short answers\n- [profile] name is Jin"
              "\n- [event] trip in May\n- [fact] lives in Busan");
    // An empty introduction: the block begins with the line break.
    EXPECT_EQ(m::block("", "H", {item("profile", "x", 1)}), "\nH\n- [profile] x");
}

TEST(MemoryBlock, LinesStopAtTheFirstThatWouldPass1500BytesEvenBeforeShorterOnes) {
    // "\n- [lesson] " is 12 bytes: two lines of 12 + 738 make exactly 1500.
    std::vector<m::Item> items{item("lesson", std::string(738, 'a'), 3), item("lesson", std::string(738, 'b'), 2),
                               item("lesson", "c", 1)};
    auto exact = m::block("I", "H", items);
    EXPECT_EQ(exact.size(), 3u + 1500u);
    EXPECT_EQ(exact.find("] c"), std::string::npos);

    items[1].text += "b";  // 1501: the second line and the short third one are left out
    EXPECT_EQ(m::block("I", "H", items), "I\nH\n- [lesson] " + std::string(738, 'a'));
}
