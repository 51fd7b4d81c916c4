// The main-window caller check on page addresses as the shell reports them.

#include <gtest/gtest.h>

#include "core/run/run_slot.hpp"

namespace {

constexpr const char* kRefused = "Native agent requires the main application page";
constexpr const char* kUnverifiable = "Cannot verify native agent caller";

TEST(VerifyMain, AcceptsOnlyTheMainWindowsOwnPage) {
    struct Case {
        const char* label;
        const char* url;  // nullptr: the address cannot be read
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"main", "tavlinor-app://localhost/app", nullptr},
        {"main", "tavlinor-app://localhost/app/", nullptr},
        {"main", "tavlinor-app://localhost/app.html", nullptr},
        {"main", "tavlinor-app://localhost/app?view=chat#x", nullptr},
        {"main", "http://tavlinor-app.localhost/app", nullptr},
        {"main", "https://tavlinor-app.localhost/app", nullptr},
        {"main", "https://tavlinor-app.localhost:443/app", nullptr},
        {"main", "HTTP://TAVLINOR-APP.LOCALHOST/app", nullptr},
        {"main", "tavlinor-app://localhost/x/../app", nullptr},
        {"main", "http://@tavlinor-app.localhost/app", nullptr},
        // wrong window
        {"Main", "tavlinor-app://localhost/app", kRefused},
        {"pet", "tavlinor-app://localhost/app", kRefused},
        {"main ", "tavlinor-app://localhost/app", kRefused},
        // wrong path
        {"main", "tavlinor-app://localhost/App", kRefused},
        {"main", "tavlinor-app://localhost/app.htm", kRefused},
        {"main", "tavlinor-app://localhost/pet", kRefused},
        {"main", "tavlinor-app://localhost/", kRefused},
        // credentials
        {"main", "http://user@tavlinor-app.localhost/app", kRefused},
        {"main", "http://:secret@tavlinor-app.localhost/app", kRefused},
        // wrong origin: ports, hosts, schemes
        {"main", "tavlinor-app://localhost:1234/app", kRefused},
        {"main", "tavlinor-app://LOCALHOST/app", kRefused},
        {"main", "tavlinor-app://evil/app", kRefused},
        {"main", "https://tavlinor-app.localhost:8443/app", kRefused},
        {"main", "http://localhost/app", kRefused},
        {"main", "http://tavlinor-app.localhost.evil.com/app", kRefused},
        {"main", "tavlinor://localhost/app", kRefused},
        {"main", "file:///app", kRefused},
        {"main", "about:blank", kRefused},
        // unreadable addresses
        {"main", nullptr, kUnverifiable},
        {"main", "not a url", kUnverifiable},
        {"main", "http://tavlinor-app.localhost:99999/app", kUnverifiable},
    };
    for (const auto& c : cases) {
        platform::shell::WebviewWindow w{c.label, c.url ? std::optional<std::string>(c.url) : std::nullopt};
        auto r = native_agent::verify_main(w);
        if (c.error) {
            ASSERT_FALSE(r) << c.label << " " << (c.url ? c.url : "(none)");
            EXPECT_EQ(r.error(), c.error) << c.label << " " << (c.url ? c.url : "(none)");
        } else {
            EXPECT_TRUE(r) << c.label << " " << c.url << ": " << r.error();
        }
    }
}

TEST(VerifyMain, OriginDecisionOnPlainStrings) {
    EXPECT_TRUE(native_agent_core::verify_main_origin("main", "tavlinor-app://localhost", "/app", false));
    EXPECT_TRUE(native_agent_core::verify_main_origin("main", "https://tavlinor-app.localhost", "/app/", false));
    EXPECT_FALSE(native_agent_core::verify_main_origin("main", "null", "/app", false));
    EXPECT_FALSE(native_agent_core::verify_main_origin("main", "tavlinor-app://localhost", "/app", true));
    EXPECT_FALSE(native_agent_core::verify_main_origin("main", "http://tavlinor-app.localhost:80", "/app", false));
}

}  // namespace
