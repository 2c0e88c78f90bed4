// The waits: how long they wait, what they account, and how a Cancel ends them (at once,
// also when it comes just before the wait begins), while a wake-up without a Cancel only
// waits again.
#include <korvane-seq/SequenceDelayedTempo.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceTempo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include "LogCapture.h"

namespace {

typedef std::chrono::steady_clock Clock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reaches the step's condition and mutex, to wake the wait without a Cancel and to hold
// the mutex while another thread cancels.
template <class Step>
class Probed : public Step {
public:
    using Step::Step;
    void NotifyWithoutCancel() { this->condition.notify_all(); }
    boost::mutex& StepMutex() { return this->mutex; }
};

typedef Probed<SequenceTempo> ProbedTempo;
typedef Probed<SequenceDelayedTempo> ProbedDelayedTempo;

const long noDelay = -1000;  // a row marker: the plain wait, without a delay query

boost::shared_ptr<SequenceTempo> MakeStep(unsigned length, int seconds, long delay) {
    if (delay == noDelay) {
        return boost::shared_ptr<SequenceTempo>(new ProbedTempo(length, seconds));
    }
    return boost::shared_ptr<SequenceTempo>(
        new ProbedDelayedTempo(length, seconds, [delay](long& value) { value = delay; }));
}

struct AccountingRow {
    int line;
    unsigned length;
    int seconds;
    long delay;  // noDelay for a SequenceTempo
    long long minimumMs;
    unsigned elapsedGrowth;
    unsigned stepsGrowth;
};

const AccountingRow accountingRows[] = {
    {__LINE__, 2, 1, noDelay, 2000, 2000, 2},
    {__LINE__, 1, 0, noDelay, 0, 0, 1},
    // A shortened wait still accounts the full seconds.
    {__LINE__, 1, 3, 2, 1000, 3000, 1},
    {__LINE__, 1, 2, 2, 0, 0, 1},
    {__LINE__, 1, 2, 5, 0, 0, 1},
    {__LINE__, 1, 1, 0, 1000, 1000, 1},
    // A negative delay lengthens the wait, and the full seconds are still what is accounted.
    {__LINE__, 1, 1, -1, 2000, 1000, 1},
};

TEST(SequenceTempo, WaitsAndAccountsAsTheRowsSay) {
    for (const AccountingRow& row : accountingRows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        boost::shared_ptr<SequenceTempo> step = MakeStep(row.length, row.seconds, row.delay);
        SequenceList list(1, false);
        list.AddSequence(step);
        EXPECT_EQ(row.length * static_cast<unsigned>(row.seconds) * 1000u, step->GetTotalTime());
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(list.RunAll());
        const long long waited = MillisecondsSince(start);
        EXPECT_GE(waited, row.minimumMs);
        EXPECT_LE(waited, row.minimumMs + 500);
        EXPECT_EQ(row.elapsedGrowth, step->GetElapsedTime());
        EXPECT_EQ(row.stepsGrowth, step->GetNbSteps());
        EXPECT_EQ(row.length, step->GetCurrent());
    }
}

// `seconds * 1000` is meant to fit in an int; beyond, the time estimate and the accounted
// time are clamped to the int range (taken as unsigned, as every estimate is).
struct MillisecondsRow {
    int line;
    int seconds;
    unsigned timeStep;
};

TEST(SequenceTempo, SecondsTimes1000IsClampedToTheIntRange) {
    const MillisecondsRow rows[] = {
        {__LINE__, 2147483, 2147483000u},
        {__LINE__, 2147484, 2147483647u},
        {__LINE__, INT_MAX, 2147483647u},
        {__LINE__, -2147483, 2147484296u},  // -2147483000 taken as unsigned
        {__LINE__, -2147484, 2147483648u},  // INT_MIN taken as unsigned
        {__LINE__, INT_MIN, 2147483648u},
    };
    for (const MillisecondsRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        SequenceTempo tempo(2, row.seconds);
        SequenceDelayedTempo delayed(2, row.seconds, [](long& delay) { delay = 0; });
        for (SequenceTempo* step : {&tempo, static_cast<SequenceTempo*>(&delayed)}) {
            EXPECT_EQ(2u * row.timeStep, step->GetTotalTime());
            if (row.seconds < 0 && step == &tempo) {
                // A negative wait ends at once, and accounts what the estimate says.
                const Clock::time_point start = Clock::now();
                ASSERT_TRUE(step->Begin());
                EXPECT_TRUE(step->RunOne());
                EXPECT_LE(MillisecondsSince(start), 500);
                EXPECT_EQ(row.timeStep, step->GetElapsedTime());
                EXPECT_EQ(1u, step->GetNbSteps());
            }
        }
    }
}

TEST(SequenceTempo, AQueryThatLeavesItsArgumentAloneMeansTheFullWait) {
    SequenceDelayedTempo step(1, 1, [](long&) {});
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(step.Begin());
    EXPECT_TRUE(step.RunOne());
    EXPECT_GE(MillisecondsSince(start), 1000);
    EXPECT_EQ(1000u, step.GetElapsedTime());
    EXPECT_EQ(1u, step.GetNbSteps());
}

TEST(SequenceTempo, AFailingOrEmptyQueryAccountsNothing) {
    SequenceDelayedTempo failing(1, 1, [](long&) { throw std::runtime_error("no delay"); });
    ASSERT_TRUE(failing.Begin());
    EXPECT_THROW(failing.RunOne(), std::runtime_error);
    EXPECT_EQ(0u, failing.GetElapsedTime());
    EXPECT_EQ(0u, failing.GetNbSteps());

    SequenceDelayedTempo empty(1, 1, boost::function<void(long&)>());
    ASSERT_TRUE(empty.Begin());
    EXPECT_THROW(empty.RunOne(), boost::bad_function_call);
    EXPECT_EQ(0u, empty.GetNbSteps());
}

// When the Cancel comes, as seen from the wait.
enum CancelMoment {
    beforeRunOne,   // after Begin, before RunOne: the wait must not begin
    inDelayQuery,   // on the run thread, just before the wait begins
    duringTheWait,  // from another thread, a while into the wait
};

struct CancelRow {
    int line;
    int seconds;
    long delay;  // noDelay for a SequenceTempo
    CancelMoment moment;
    const char* what;
};

const char* const tempoCanceled = ".\\SequenceTempo(48): sequence canceled";
const char* const delayedCanceled = ".\\SequenceTempo(119): sequence canceled";

const long longMin = std::numeric_limits<long>::min();

const CancelRow cancelRows[] = {
    {__LINE__, 10, noDelay, beforeRunOne, tempoCanceled},
    {__LINE__, 10, noDelay, duringTheWait, tempoCanceled},
    {__LINE__, 10, 0, beforeRunOne, delayedCanceled},
    {__LINE__, 10, 0, inDelayQuery, delayedCanceled},
    {__LINE__, 10, 0, duringTheWait, delayedCanceled},
    // Waits whose milliseconds pass the int range last their full seconds.
    {__LINE__, 2147484, noDelay, duringTheWait, tempoCanceled},
    {__LINE__, INT_MAX, noDelay, duringTheWait, tempoCanceled},
    // Waits that end past what a Boost wait holds (April 2262) last until then, and
    // `seconds - delay` may pass the long range.
    {__LINE__, 10, -7500000000L, duringTheWait, delayedCanceled},
    {__LINE__, 1, -9223372036L, duringTheWait, delayedCanceled},
    {__LINE__, 1, longMin, duringTheWait, delayedCanceled},
    {__LINE__, INT_MAX, longMin, duringTheWait, delayedCanceled},
    {__LINE__, INT_MIN, longMin, duringTheWait, delayedCanceled},
};

TEST(SequenceTempo, CancelEndsTheWaitAtOnceWithItsErrorLine) {
    for (const CancelRow& row : cancelRows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        LogCapture log;
        boost::shared_ptr<SequenceTempo> step;
        SequenceTempo* self = nullptr;
        if (row.delay == noDelay) {
            step.reset(new SequenceTempo(1, row.seconds));
        } else {
            const CancelMoment moment = row.moment;
            const long rowDelay = row.delay;
            step.reset(
                new SequenceDelayedTempo(1, row.seconds, [&self, moment, rowDelay](long& delay) {
                    delay = rowDelay;
                    if (moment == inDelayQuery) {
                        self->Cancel();
                    }
                }));
            self = step.get();
        }
        ASSERT_TRUE(step->Begin());
        if (row.moment == beforeRunOne) {
            step->Cancel();
        }
        std::atomic<long long> canceledAt(-1);
        const Clock::time_point start = Clock::now();
        std::thread control;
        if (row.moment == duringTheWait) {
            control = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                canceledAt = MillisecondsSince(start);
                step->Cancel();
            });
        }
        try {
            step->RunOne();
            ADD_FAILURE() << "the wait ran to its end";
        } catch (const SequenceException& error) {
            EXPECT_STREQ(row.what, error.what());
            EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
        }
        const long long ended = MillisecondsSince(start);
        if (control.joinable()) {
            control.join();
            EXPECT_GE(ended, canceledAt.load());
            EXPECT_LE(ended, canceledAt.load() + 500);
        } else {
            EXPECT_LE(ended, 500);
        }
        EXPECT_EQ(std::vector<std::string>{std::string("[E] ") + row.what + "\n"}, log.Texts());
        EXPECT_EQ(0u, step->GetElapsedTime());
        EXPECT_EQ(0u, step->GetNbSteps());
        EXPECT_TRUE(step->IsStopped());
    }
}

TEST(SequenceTempo, ACancelInALaterRepetitionKeepsWhatWasAccounted) {
    LogCapture log(true);
    boost::shared_ptr<SequenceTempo> step(new SequenceTempo(3, 1));
    SequenceList list(1, false);
    list.AddSequence(step);
    // Once the step has moved to its second repetition, the Cancel can only meet that
    // repetition's wait (before it begins or while it runs).
    std::thread control([&] {
        while (step->GetCurrent() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        list.Cancel();
    });
    try {
        list.RunAll();
        ADD_FAILURE() << "the run ended without an error";
    } catch (const SequenceException& error) {
        EXPECT_STREQ(tempoCanceled, error.what());
    }
    control.join();
    EXPECT_EQ(1000u, step->GetElapsedTime());
    EXPECT_EQ(1u, step->GetNbSteps());
    EXPECT_EQ(3000u, step->GetTotalTime());
}

// A condition wait may return without a notification; only a Cancel may end the wait early.
TEST(SequenceTempo, AWakeUpWithoutCancelWaitsOnToTheDeadline) {
    for (const long delay : {noDelay, 0L}) {
        SCOPED_TRACE(::testing::Message() << "delay " << delay);
        boost::shared_ptr<SequenceTempo> step = MakeStep(1, 1, delay);
        ASSERT_TRUE(step->Begin());
        std::atomic<bool> done(false);
        std::thread waker([&] {
            while (!done) {
                if (delay == noDelay) {
                    static_cast<ProbedTempo&>(*step).NotifyWithoutCancel();
                } else {
                    static_cast<ProbedDelayedTempo&>(*step).NotifyWithoutCancel();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(step->RunOne());
        const long long waited = MillisecondsSince(start);
        done = true;
        waker.join();
        EXPECT_GE(waited, 1000);
        EXPECT_EQ(1000u, step->GetElapsedTime());
        EXPECT_EQ(1u, step->GetNbSteps());
    }
}

TEST(SequenceTempo, CancelTakesNoStepLock) {
    ProbedTempo step(1, 1);
    boost::mutex::scoped_lock held(step.StepMutex());
    std::future<void> canceled = std::async(std::launch::async, [&] {
        step.Cancel();
        step.Resume();
    });
    EXPECT_EQ(std::future_status::ready, canceled.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(step.IsStopped());
}

TEST(SequenceTempo, BeginClearsAnEarlierCancel) {
    SequenceTempo step(1, 0);
    step.Cancel();
    ASSERT_TRUE(step.Begin());
    EXPECT_TRUE(step.RunOne());
    EXPECT_EQ(1u, step.GetNbSteps());
    EXPECT_FALSE(step.Next());
}

}  // namespace
