// SPDX-License-Identifier: MIT
// The runner's own reading of its inputs: description files and the numbers of its
// command line.
#include <gtest/gtest.h>

#include "DescriptionFile.h"
#include "Runner.h"

namespace korvane_run {
namespace {

// Checks how bad input is turned away before a run: an unreadable description path must throw a
// DescriptionError whose what() is the path, a colon and the message, and ParseCount must accept
// whole decimal texts within an inclusive range.
TEST(RunDescriptionFile, NamesAnUnreadableFile) {
    try {
        LoadDescription("/nonexistent/description.json");
        ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& error) {
        EXPECT_EQ(error.where(), "");
        EXPECT_EQ(error.line(), 0u);
        EXPECT_EQ(error.message(), "cannot read the file: No such file or directory");
        EXPECT_STREQ(error.what(),
                     "/nonexistent/description.json: cannot read the file: No such file or "
                     "directory");
    }
}

TEST(RunOptions, CountsAreDecimalDigitsWithinTheirRange) {
    EXPECT_EQ(ParseCount("64", 1, 65535), 64u);
    EXPECT_EQ(ParseCount("18446744073709551615", 0, ~0ull), ~0ull);
    EXPECT_FALSE(ParseCount("18446744073709551616", 0, ~0ull));  // one past 2^64 - 1
    EXPECT_FALSE(ParseCount("0", 1, 10));
    EXPECT_FALSE(ParseCount("11", 1, 10));
    // A parser that stopped at the first non-digit would take 12 from "12x", which lies within 0
    // to 100, so the whole text has to be digits.
    for (const char* text : {"", "-1", "+1", " 1", "1 ", "0x10", "1e3", "12x"}) {
        EXPECT_FALSE(ParseCount(text, 0, 100)) << text;
    }
}

}  // namespace
}  // namespace korvane_run
