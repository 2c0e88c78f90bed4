/*
 * Drives dummy acquisition steps with small host callbacks that count their calls, sleep, throw or
 * report a delay, so the results can be checked without a device. A step goes through Begin,
 * RunOne and Next: RunOne calls the host and updates the time estimate, while the delayed variant
 * decides in Begin, from the delay the host reports, whether it runs at all. The first tests call
 * these methods by hand; others place the steps in a SequenceList and let RunAll make the same
 * calls. Counters and traces are captured by reference, so they must outlive the steps that use
 * them.
 */
#include <korvane-seq/SequenceDelayedDummy.h>
#include <korvane-seq/SequenceDummy.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <boost/function.hpp>

#include "LogCapture.h"
#include "RecordingStep.h"

namespace {

using std::chrono::milliseconds;

// Exposes the estimate, which the tests follow from measurement to measurement.
class TestDummy : public SequenceDummy {
public:
    using SequenceDummy::SequenceDummy;
    unsigned TimeStep() const { return timeStep; }
};

// Rounds down to whole milliseconds. The steady clock never runs backwards, so the conversion to
// unsigned cannot wrap.
unsigned MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<unsigned>(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The expected estimate is the mean of the old estimate and the new measurement. With two
// measurements of exactly 20 ms it goes from 0 to (0 + 20) / 2 = 10, then to (10 + 20) / 2 = 15.
TEST(SequenceDummyTest, EachRunCallsTheHostOnceAndFollowsTheMeasuredDuration) {
    const unsigned sleep = 20;
    unsigned calls = 0;
    TestDummy dummy(2, [&] {
        ++calls;
        std::this_thread::sleep_for(milliseconds(sleep));
    });
    ASSERT_TRUE(dummy.Begin());
    EXPECT_EQ(0u, dummy.TimeStep());

    // The step measures inside RunOne: at least the sleep, at most what the test sees.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(dummy.RunOne());
    unsigned outer = MillisecondsSince(start);
    const unsigned first = dummy.TimeStep();
    EXPECT_GE(first, sleep / 2);
    // The step's own timing lies inside the test's, so half of the outer time bounds the estimate
    // from above; the extra 1 absorbs millisecond rounding.
    EXPECT_LE(first, outer / 2 + 1);

    ASSERT_TRUE(dummy.Next());
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(dummy.RunOne());
    outer = MillisecondsSince(start);
    const unsigned second = dummy.TimeStep();
    // The bounds start from the estimate actually read after the first run, not from an ideal 10,
    // so a sleep that overran does not fail the test.
    EXPECT_GE(second, (first + sleep) / 2);
    EXPECT_LE(second, (first + outer) / 2 + 1);

    EXPECT_FALSE(dummy.Next());
    EXPECT_EQ(2u, calls);
    EXPECT_EQ(2u, dummy.GetNbSteps());
    // The elapsed time is expected to be 0 here although the two callbacks slept for at least 40
    // ms together.
    EXPECT_EQ(0u, dummy.GetElapsedTime());

    // RunOne does not look at the repetition: after the last one it still acquires.
    ASSERT_TRUE(dummy.RunOne());
    EXPECT_EQ(3u, calls);
    EXPECT_EQ(3u, dummy.GetNbSteps());
}

// Three list repetitions of a step of length 2 give 3 * 2 = 6 acquisitions, and the list's step
// count must agree with the host's own count.
TEST(SequenceDummyTest, RunByAListEveryRepetitionAcquires) {
    unsigned calls = 0;
    boost::shared_ptr<SequenceDummy> dummy(new SequenceDummy(2, [&] { ++calls; }));
    SequenceList list(3, false);
    list.AddSequence(dummy);
    EXPECT_TRUE(list.RunAll());
    EXPECT_EQ(6u, calls);
    EXPECT_EQ(6u, list.GetNbSteps());
}

struct FailureRow {
    int line;
    // May be empty: calling an empty boost::function throws boost::bad_function_call, which makes
    // it one more kind of host failure.
    boost::function<void()> acquire;
};

TEST(SequenceDummyTest, AnyFailureOfTheHostBecomesCode2) {
    const FailureRow rows[] = {
        {__LINE__, boost::function<void()>()},
        {__LINE__,
         [] { throw SequenceException("host's own", ErrorSequence::ERROR_DOSE_TIMEOUT); }},
        {__LINE__, [] { throw std::runtime_error("panel failure"); }},
        {__LINE__, [] { throw 42; }},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        // A fresh capture for each row lets the check below compare the whole log, so a second
        // error line would fail it too.
        LogCapture log;
        TestDummy dummy(1, row.acquire);
        // 77 is a marker: finding it unchanged after the failure shows that a failed acquisition
        // is not averaged into the estimate.
        dummy.SetTimeStep(77);
        ASSERT_TRUE(dummy.Begin());
        try {
            dummy.RunOne();
            ADD_FAILURE() << "no exception";
        } catch (const SequenceException& error) {
            EXPECT_STREQ(".\\SequenceDummy(50): error dummy image acquisition in calibration",
                         error.what());
            EXPECT_EQ(ErrorSequence::ERROR_DUMMY_ACQUISITION, error.GetError());
        }
        EXPECT_EQ(std::vector<std::string>{"[E] .\\SequenceDummy(50): error dummy image "
                                           "acquisition in calibration\n"},
                  log.Texts());
        EXPECT_EQ(0u, dummy.GetNbSteps());
        EXPECT_EQ(77u, dummy.TimeStep());
    }
}

// One Begin of a delayed dummy whose host reports `delay`.
struct DelayRow {
    int line;
    unsigned length;
    unsigned maximum;
    // Must be wider than 32 bits for the row with 4294967496L, which tests how a larger delay is
    // cut down.
    long delay;
    bool expectedBegin;
    // Tells a refusal made without asking the host (0) from one based on its answer (1); the
    // result of Begin alone cannot separate them.
    unsigned expectedQueries;
};

TEST(SequenceDummyTest, DelayedDummyComparesTheDelayWithTheMaximumAsSigned32Bit) {
    const long maxInt32 = 2147483647L;
    const DelayRow rows[] = {
        // A maximum of 0 turns the check off: the host is not asked.
        {__LINE__, 1, 0, -5, true, 0},
        {__LINE__, 1, 500, 200, false, 1},
        {__LINE__, 1, 500, 499, false, 1},
        {__LINE__, 1, 500, 500, true, 1},
        {__LINE__, 1, 500, 800, true, 1},
        {__LINE__, 1, 500, -1, false, 1},
        // 3,000,000,000 is stored as -1,294,967,296: every delay from there upward runs.
        {__LINE__, 1, 3000000000u, -1294967297L, false, 1},
        {__LINE__, 1, 3000000000u, -1294967296L, true, 1},
        {__LINE__, 1, 3000000000u, -1, true, 1},
        {__LINE__, 1, 3000000000u, 0, true, 1},
        {__LINE__, 1, 3000000000u, maxInt32, true, 1},
        // The delay too is taken as 32 bits: 2^32 + 200 reads as 200.
        {__LINE__, 1, 500, 4294967496L, false, 1},
        // Length 0: Begin is false before the host is asked.
        {__LINE__, 0, 500, 800, false, 0},
        {__LINE__, 0, 0, 800, false, 0},
    };
    for (const DelayRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        unsigned queries = 0;
        SequenceDelayedDummy dummy(
            row.length, [] {},
            [&](long& delay) {
                EXPECT_EQ(0, delay) << "the delay starts at 0";
                ++queries;
                delay = row.delay;
            });
        dummy.SetMaximumDelayTime(row.maximum);
        EXPECT_EQ(row.expectedBegin, dummy.Begin());
        EXPECT_EQ(row.expectedQueries, queries);
    }
}

// The empty query does no harm until a maximum is set. Its bad_function_call then leaves Begin as
// it is, unlike a failure of the acquisition callback, which RunOne turns into a
// SequenceException.
TEST(SequenceDummyTest, DelayedDummyWithAnEmptyQuery) {
    unsigned calls = 0;
    SequenceDelayedDummy dummy(
        1, [&] { ++calls; }, boost::function<void(long&)>());
    // No maximum: the query is never called, and the step runs like a dummy.
    EXPECT_TRUE(dummy.Begin());
    EXPECT_TRUE(dummy.RunOne());
    EXPECT_EQ(1u, calls);
    dummy.SetMaximumDelayTime(500);
    EXPECT_THROW(dummy.Begin(), boost::bad_function_call);
}

TEST(SequenceDummyTest, DelayedDummyAsksAtEveryBeginWhileAMaximumIsSet) {
    unsigned queries = 0;
    // Captured by reference, so changing it between two Begins changes what the host answers next.
    long reported = 800;
    SequenceDelayedDummy dummy(
        1, [] {},
        [&](long& delay) {
            ++queries;
            delay = reported;
        });
    dummy.SetMaximumDelayTime(500);
    EXPECT_TRUE(dummy.Begin());
    EXPECT_TRUE(dummy.RunOne());
    EXPECT_FALSE(dummy.Next());
    EXPECT_EQ(1u, queries);
    reported = 100;
    EXPECT_FALSE(dummy.Begin());
    EXPECT_EQ(2u, queries);
    // The host would still report 100, which was refused just before; Begin succeeds because a
    // maximum of 0 skips the query, and the count stays at 2.
    dummy.SetMaximumDelayTime(0);
    EXPECT_TRUE(dummy.Begin());
    EXPECT_EQ(2u, queries);
}

// A step that declines is passed over by a list looking for its first child, and ends the
// list's repetition when it is reached as the next child.
TEST(SequenceDummyTest, ADelayedDummyThatDeclinesIsLeftOutOfAList) {
    RecordingStep::Trace trace;
    unsigned calls = 0;
    // Builds a new step on each call, with a delay of 100 against a maximum of 500, so its Begin
    // is false. All of them share one acquisition counter.
    const auto declining = [&] {
        boost::shared_ptr<SequenceDelayedDummy> dummy(new SequenceDelayedDummy(
            1, [&] { ++calls; }, [](long& delay) { delay = 100; }));
        dummy->SetMaximumDelayTime(500);
        return dummy;
    };
    // The list has two repetitions, yet B is expected to run only once and RunAll still returns
    // true.
    SequenceList first(2, false);
    first.AddSequence(declining());
    first.AddSequence(boost::shared_ptr<SequenceBase>(new RecordingStep("B", 1, trace)));
    EXPECT_TRUE(first.RunAll());
    EXPECT_EQ(RecordingStep::Trace{"B0"}, trace);

    trace.clear();
    // Here the declining step comes after a child that ran: B behind it is never reached, and the
    // run still counts as successful.
    SequenceList next(1, false);
    next.AddSequence(boost::shared_ptr<SequenceBase>(new RecordingStep("A", 1, trace)));
    next.AddSequence(declining());
    next.AddSequence(boost::shared_ptr<SequenceBase>(new RecordingStep("B", 1, trace)));
    EXPECT_TRUE(next.RunAll());
    EXPECT_EQ(RecordingStep::Trace{"A0"}, trace);
    // Covers both lists: a step that declined in Begin never had its acquisition callback called.
    EXPECT_EQ(0u, calls);
}

}  // namespace
