// The version macros, the runtime query and the CMake project version are one and the same.
#include <korvane-seq/Version.h>

#include <gtest/gtest.h>

#include <string>

#define KORVANE_TEST_TEXT(x) #x
#define KORVANE_TEST_STRINGIZE(x) KORVANE_TEST_TEXT(x)

TEST(VersionTest, MacrosQueryAndProjectVersionAgree) {
    const std::string fromParts =
        KORVANE_TEST_STRINGIZE(KORVANE_SEQ_VERSION_MAJOR) "." KORVANE_TEST_STRINGIZE(
            KORVANE_SEQ_VERSION_MINOR) "." KORVANE_TEST_STRINGIZE(KORVANE_SEQ_VERSION_PATCH);
    EXPECT_EQ(fromParts, KORVANE_SEQ_VERSION_STRING);
    EXPECT_EQ(std::string(korvane::Version()), KORVANE_SEQ_VERSION_STRING);
    EXPECT_EQ(std::string(korvane::Version()), KORVANE_SEQ_TEST_PROJECT_VERSION);
}
