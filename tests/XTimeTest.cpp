// The deadline arithmetic: carries and borrows between nanoseconds and seconds, the
// truncation of ElapsedMilliseconds, the strict order of IsLater, and normalized results
// for negative counts.
#include <korvane-seq/XTime.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

// Checks the millisecond arithmetic on boost::xtime with fixed tables and one round trip. Each
// table row is built from literal times, and a test loops over its table, calls the function under
// test and compares the result with the row's last field. No clock is read, so the results do not
// depend on timing. Rows carry their own source line, which the trace prints, and the EXPECT
// macros let the loop go on after a failing row.
boost::xtime At(std::int64_t sec, std::int64_t nsec) {
    boost::xtime t;
    t.sec = sec;
    // The parts are stored as given, with no carry, so callers pass nanoseconds from 0 to
    // 999999999.
    t.nsec = static_cast<boost::xtime::xtime_nsec_t>(nsec);
    return t;
}

enum Operation { add, subtract };

struct ShiftRow {
    int line;
    Operation operation;
    boost::xtime from;
    int ms;
    boost::xtime expected;
};

// The INT_MIN rows need arithmetic wider than int, since -INT_MIN overflows: subtracting
// -2147483648 ms from 100.4 s adds 2147483.648 s and gives 2147584.048 s.
const ShiftRow shiftRows[] = {
    // Counts of zero and more.
    {__LINE__, add, At(100, 999000000), 1, At(101, 0)},
    {__LINE__, add, At(100, 500000000), 2750, At(103, 250000000)},
    {__LINE__, add, At(100, 123456789), 0, At(100, 123456789)},
    {__LINE__, add, At(100, 0), 999, At(100, 999000000)},
    {__LINE__, add, At(100, 999999999), 1000, At(101, 999999999)},
    {__LINE__, add, At(100, 1), INT_MAX, At(2147583, 647000001)},
    {__LINE__, subtract, At(100, 123456789), 0, At(100, 123456789)},
    {__LINE__, subtract, At(100, 100000000), 200, At(99, 900000000)},
    {__LINE__, subtract, At(100, 0), 1000, At(99, 0)},
    {__LINE__, subtract, At(100, 0), 1, At(99, 999000000)},
    {__LINE__, subtract, At(100, 999000000), 999, At(100, 0)},
    {__LINE__, subtract, At(100, 500000000), 2750, At(97, 750000000)},
    // Negative counts move the other way and stay normalized.
    {__LINE__, add, At(100, 0), -1, At(99, 999000000)},
    {__LINE__, add, At(100, 500000000), -2750, At(97, 750000000)},
    {__LINE__, add, At(100, 999000000), -999, At(100, 0)},
    {__LINE__, add, At(100, 0), -1000, At(99, 0)},
    {__LINE__, add, At(3000000, 0), INT_MIN, At(852516, 352000000)},
    {__LINE__, subtract, At(100, 900000000), -200, At(101, 100000000)},
    {__LINE__, subtract, At(100, 0), -1000, At(101, 0)},
    {__LINE__, subtract, At(100, 999999999), -1, At(101, 999999)},
    {__LINE__, subtract, At(100, 500000000), -2750, At(103, 250000000)},
    {__LINE__, subtract, At(100, 400000000), INT_MIN, At(2147584, 48000000)},
};

TEST(XTime, AddAndSubtractCarryBetweenNanosecondsAndSeconds) {
    for (const ShiftRow& row : shiftRows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        const boost::xtime result = row.operation == add ? AddMilliseconds(row.from, row.ms)
                                                         : SubtractMilliseconds(row.from, row.ms);
        EXPECT_EQ(row.expected.sec, result.sec);
        EXPECT_EQ(row.expected.nsec, result.nsec);
        // Checked apart from the expected value, so a row that itself lists an unnormalized time
        // fails too.
        EXPECT_GE(result.nsec, 0);
        EXPECT_LT(result.nsec, 1000000000);
    }
}

TEST(XTime, AddAndSubtractAreInverse) {
    const int counts[] = {0, 1, 999, 1000, 1001, 2750, -1, -999, -1000, -2750, INT_MAX, -INT_MAX};
    // The small origins push the intermediate time below zero: 5.5 s plus -INT_MAX ms is second
    // -2147479 with 853000000 ns, and the way back must still be exact.
    const boost::xtime origins[] = {At(100, 0), At(100, 1), At(100, 999999999), At(5, 500000000)};
    for (const boost::xtime& origin : origins) {
        for (int ms : counts) {
            SCOPED_TRACE(::testing::Message() << origin.sec << "." << origin.nsec << " ms " << ms);
            const boost::xtime back = SubtractMilliseconds(AddMilliseconds(origin, ms), ms);
            EXPECT_EQ(origin.sec, back.sec);
            EXPECT_EQ(origin.nsec, back.nsec);
        }
    }
}

struct ElapsedRow {
    int line;
    boost::xtime start;
    boost::xtime end;
    int expected;
};

// Seconds and nanoseconds are converted separately, then added. From 10.000999999 to 11.0 the
// seconds give 1000 ms and -999999 ns truncates to 0, so the result is 1000 although slightly more
// than 999 ms passed.
const ElapsedRow elapsedRows[] = {
    {__LINE__, At(10, 900000000), At(12, 899000000), 1999},
    // The nanoseconds difference truncates toward zero: rounded up when it is negative...
    {__LINE__, At(10, 999999), At(11, 0), 1000},
    // ...and down when it is positive.
    {__LINE__, At(10, 0), At(10, 1999999), 1},
    {__LINE__, At(10, 0), At(10, 999999), 0},
    {__LINE__, At(10, 500000000), At(10, 500000000), 0},
    {__LINE__, At(10, 0), At(13, 0), 3000},
    // End before start.
    {__LINE__, At(12, 0), At(10, 500000000), -1500},
    {__LINE__, At(11, 0), At(10, 999999), -1000},
    {__LINE__, At(10, 1999999), At(10, 0), -1},
    // Just below 2^31 milliseconds.
    {__LINE__, At(0, 0), At(2147483, 647000000), INT_MAX},
};

TEST(XTime, ElapsedMillisecondsTruncatesTheNanosecondsDifference) {
    for (const ElapsedRow& row : elapsedRows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        // The argument order is start, then end; swapping them flips the sign.
        EXPECT_EQ(row.expected, ElapsedMilliseconds(row.start, row.end));
    }
}

struct LaterRow {
    int line;
    boost::xtime a;
    boost::xtime b;
    bool expected;
};

// Seconds decide first and nanoseconds only break ties: 4 s 999999999 ns is not later than 5 s 0
// ns, despite its larger nanosecond part. Equal times give false in either order.
const LaterRow laterRows[] = {
    {__LINE__, At(5, 1), At(5, 0), true},          {__LINE__, At(5, 0), At(5, 0), false},
    {__LINE__, At(4, 999999999), At(5, 0), false}, {__LINE__, At(5, 0), At(4, 999999999), true},
    {__LINE__, At(6, 0), At(5, 999999999), true},  {__LINE__, At(5, 0), At(5, 1), false},
};

TEST(XTime, IsLaterIsStrict) {
    for (const LaterRow& row : laterRows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        EXPECT_EQ(row.expected, IsLater(row.a, row.b));
    }
}

}  // namespace
