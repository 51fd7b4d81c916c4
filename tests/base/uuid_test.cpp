#include "base/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, RandomVersionFourLowerCaseHyphenated) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = base::uuid_v4();
        ASSERT_TRUE(base::is_uuid_text(id)) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_FALSE(base::is_uuid_text("3F1C2A9E-7B4D-4E21-9A0F-5C6D7E8F9A0B"));
    EXPECT_FALSE(base::is_uuid_text("3f1c2a9e7b4d-4e21-9a0f-5c6d7e8f9a0b0"));
}

TEST(Uuid, CanonicalFormOfTheUsualSpellings) {
    const std::string canonical = "3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b";
    for (const char* text : {"3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b", "3F1C2A9E-7B4D-4E21-9A0F-5C6D7E8F9A0B",
                             "3f1c2a9e7b4d4e219a0f5c6d7e8f9a0b", "{3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b}",
                             "urn:uuid:3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0b"}) {
        EXPECT_EQ(base::canonical_uuid(text), canonical) << text;
    }
    for (const char* text : {"", "3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9a0", "3f1c2a9e-7b4d4e21-9a0f-5c6d7e8f9a0b-",
                             "3f1c2a9g-7b4d-4e21-9a0f-5c6d7e8f9a0b", "{3f1c2a9e7b4d4e219a0f5c6d7e8f9a0b}"}) {
        EXPECT_FALSE(base::canonical_uuid(text)) << text;
    }
}

}  // namespace
