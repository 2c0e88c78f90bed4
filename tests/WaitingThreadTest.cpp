#include <korvane-seq/WaitingThread.h>
#include <korvane-seq/XTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>
#include "TestClock.h"

namespace {

// Runs every row on a thread of its own, all at once: the rows mostly wait, and one
// after the other they would take long.
template <class Row, std::size_t N>
void RunRowsAtOnce(const Row (&rows)[N], void (*run)(const Row&)) {
    std::vector<std::future<void>> running;
    for (const Row& row : rows) {
        running.push_back(std::async(std::launch::async, run, std::cref(row)));
    }
    for (std::future<void>& row : running) {
        row.get();
    }
}

// Records each call of the worker's function: the UTC time and the thread it ran on. The
// function may be made to block on a gate until the test opens it.
class CallLog {
public:
    boost::function<void()> Function() {
        return [this] { Record(); };
    }

    void Record() {
        std::unique_lock<std::mutex> lock(mutex);
        times.push_back(UtcNow());
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lock, [this] { return !gateClosed; });
        if (pauseMilliseconds > 0) {
            lock.unlock();
            SleepMilliseconds(pauseMilliseconds);
        }
    }

    // Holds every following call inside the function until OpenGate.
    void CloseGate() {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = true;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = false;
        changed.notify_all();
    }
    void PauseInEachCall(int ms) {
        std::lock_guard<std::mutex> lock(mutex);
        pauseMilliseconds = ms;
    }

    // True once `count` calls have started, false after `timeoutMs`.
    bool WaitForCalls(std::size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return times.size() >= count; });
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    std::vector<boost::xtime> Times() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<boost::xtime> times;       // guarded by mutex
    std::vector<std::thread::id> threads;  // guarded by mutex
    bool gateClosed = false;               // guarded by mutex
    int pauseMilliseconds = 0;             // guarded by mutex
};

// ---------------------------------------------------------------------------------------
// Reactions, one row per case. Deadlines and expected call times are milliseconds from the
// row's start; each expected call must come no earlier than `earliest` (UTC, compared in
// whole milliseconds) and no later than `latest` (generous).

enum OpKind { WAITING, CANCEL_WAIT, CLOSE, DESTROY };

struct Op {
    OpKind kind;
    int deadlineMs;  // WAITING only
    int sleepBeforeMs;
};

struct ExpectedCall {
    int earliest;
    int latest;
};

struct ReactionRow {
    int line;
    bool repeat;
    std::vector<Op> ops;
    std::vector<ExpectedCall> calls;
    int observeMs;  // how long after the start the count of calls is checked
};

Op Waiting(int deadlineMs, int sleepBeforeMs = 0) {
    return Op{WAITING, deadlineMs, sleepBeforeMs};
}
Op Cancel(int sleepBeforeMs = 0) {
    return Op{CANCEL_WAIT, 0, sleepBeforeMs};
}
Op Close(int sleepBeforeMs = 0) {
    return Op{CLOSE, 0, sleepBeforeMs};
}
Op Destroy(int sleepBeforeMs = 0) {
    return Op{DESTROY, 0, sleepBeforeMs};
}

void RunReactionRow(const ReactionRow& row) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    CallLog log;
    std::unique_ptr<WaitingThread> worker(new WaitingThread(log.Function(), row.repeat));
    const SteadyClock::time_point start = SteadyClock::now();
    const boost::xtime utcStart = UtcNow();
    for (const Op& op : row.ops) {
        SleepMilliseconds(op.sleepBeforeMs);
        const SteadyClock::time_point before = SteadyClock::now();
        switch (op.kind) {
            case WAITING:
                if (worker) {
                    worker->Waiting(AddMilliseconds(utcStart, op.deadlineMs));
                }
                break;
            case CANCEL_WAIT:
                worker->CancelWait();
                break;
            case CLOSE:
                worker->Close();
                break;
            case DESTROY:
                worker.reset();
                break;
        }
        // No control operation waits for the worker; the destructor only for a call.
        EXPECT_LT(MillisecondsSince(before), 500);
    }
    const int left = row.observeMs - MillisecondsSince(start);
    if (left > 0) {
        SleepMilliseconds(left);
    }
    const std::vector<boost::xtime> times = log.Times();
    ASSERT_EQ(row.calls.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const int at = ElapsedMilliseconds(utcStart, times[i]);
        EXPECT_GE(at, row.calls[i].earliest) << "call " << i;
        EXPECT_LE(at, row.calls[i].latest) << "call " << i;
    }
    for (const std::thread::id& thread : log.Threads()) {
        EXPECT_NE(std::this_thread::get_id(), thread);
    }
}

TEST(WaitingThreadTest, Reactions) {
    const ReactionRow rows[] = {
        // A deadline ahead: one call, never early, and no second one.
        {__LINE__, false, {Waiting(200)}, {{200, 700}}, 800},
        // A deadline in the past, or now: one call at once.
        {__LINE__, false, {Waiting(-100)}, {{0, 400}}, 500},
        {__LINE__, false, {Waiting(0)}, {{0, 400}}, 500},
        // CancelWait while a deadline is pending suppresses the call, whether the worker
        // is already armed or not yet.
        {__LINE__, false, {Waiting(400), Cancel()}, {}, 800},
        {__LINE__, false, {Waiting(400), Cancel(50)}, {}, 800},
        // A Waiting after the cancel works normally.
        {__LINE__, false, {Waiting(400), Cancel(), Waiting(200)}, {{200, 700}}, 900},
        {__LINE__, false, {Waiting(400), Cancel(50), Waiting(300, 50)}, {{300, 800}}, 1000},
        // A CancelWait before any Waiting makes no call; a Waiting after it works.
        {__LINE__, false, {Cancel(), Waiting(200, 50)}, {{200, 700}}, 800},
        // A second Waiting while the first is pending: one call at once, none at the
        // second deadline.
        {__LINE__, false, {Waiting(700), Waiting(1200)}, {{0, 500}}, 1500},
        {__LINE__, false, {Waiting(700), Waiting(1200, 50)}, {{0, 500}}, 1500},
        // Close or destruction while a deadline is pending: exactly one call at once, then
        // the thread has ended and a later Waiting does nothing.
        {__LINE__, false, {Waiting(700), Close()}, {{0, 500}}, 900},
        {__LINE__, false, {Waiting(700), Close(50), Waiting(-100, 100)}, {{0, 500}}, 900},
        {__LINE__, false, {Waiting(700), Destroy()}, {{0, 500}}, 900},
        {__LINE__, false, {Waiting(700), Destroy(50)}, {{0, 500}}, 900},
        // A CancelWait that finds nothing pending (here, after the at-once call) changes
        // nothing: the next Waiting calls at its deadline.
        {__LINE__,
         false,
         {Waiting(500), Waiting(1000), Cancel(), Waiting(100)},
         {{0, 400}, {100, 600}},
         1300},
        {__LINE__, false, {Cancel(), Cancel(), Waiting(100)}, {{100, 600}}, 800},
        // Close or destruction while idle: no call.
        {__LINE__, false, {Close()}, {}, 300},
        {__LINE__, false, {Close(50), Waiting(-100)}, {}, 300},
        {__LINE__, false, {Destroy()}, {}, 300},
        {__LINE__, false, {Destroy(50)}, {}, 300},
        // Repeat mode: no call before the deadline; CancelWait or Close during the timed
        // wait make no call either.
        {__LINE__, true, {Waiting(500), Cancel(50)}, {}, 800},
        {__LINE__, true, {Waiting(500), Close(50)}, {}, 800},
        {__LINE__, true, {Waiting(500), Destroy(50)}, {}, 800},
        {__LINE__, true, {Destroy()}, {}, 300},
    };
    RunRowsAtOnce(rows, RunReactionRow);
}

// ---------------------------------------------------------------------------------------
// Deadlines that a timed wait cannot hold as they are: further in the past than the
// machine has been up, and past April 2262. The first kind calls at once, the second not
// before a further operation; either way the worker goes on serving.

struct FarDeadlineRow {
    int line;
    boost::xtime::xtime_sec_t sec;
    boost::xtime::xtime_nsec_t nsec;
    bool callsAtOnce;
};

void RunFarDeadlineRow(const FarDeadlineRow& row) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    CallLog log;
    WaitingThread worker(log.Function(), false);
    boost::xtime deadline;
    deadline.sec = row.sec;
    deadline.nsec = row.nsec;
    worker.Waiting(deadline);
    if (row.callsAtOnce) {
        EXPECT_TRUE(log.WaitForCalls(1, 2000));
    } else {
        EXPECT_FALSE(log.WaitForCalls(1, 300));
        worker.CancelWait();
    }
    const std::size_t before = log.Count();
    worker.Waiting(AddMilliseconds(UtcNow(), 50));
    EXPECT_TRUE(log.WaitForCalls(before + 1, 3000));
}

TEST(WaitingThreadTest, DeadlinesBeyondWhatATimedWaitHolds) {
    const FarDeadlineRow rows[] = {
        {__LINE__, 0, 0, true},
        {__LINE__, 1, 500000000, true},
        {__LINE__, std::numeric_limits<boost::xtime::xtime_sec_t>::min(), 0, true},
        {__LINE__, 9223372035, 0, false},
        {__LINE__, 9223372036, 0, false},
        {__LINE__, 9223372037, 0, false},
        {__LINE__, std::numeric_limits<boost::xtime::xtime_sec_t>::max(), 999999999, false},
    };
    RunRowsAtOnce(rows, RunFarDeadlineRow);
}

// ---------------------------------------------------------------------------------------
// Repeat mode once the deadline has passed.

class RepeatModeTest : public ::testing::Test {
protected:
    void SetUp() override { log.PauseInEachCall(2); }

    CallLog log;
};

TEST_F(RepeatModeTest, CallsAgainAndAgainUntilCancelWaitThenIdles) {
    WaitingThread worker(log.Function(), true);
    worker.Waiting(AddMilliseconds(UtcNow(), -100));
    ASSERT_TRUE(log.WaitForCalls(5, 5000));
    worker.CancelWait();
    SleepMilliseconds(100);
    const std::size_t stopped = log.Count();
    SleepMilliseconds(200);
    EXPECT_EQ(stopped, log.Count());

    // The cancel has been acted on and cleared: a new Waiting works normally.
    const boost::xtime deadline = AddMilliseconds(UtcNow(), 200);
    worker.Waiting(deadline);
    ASSERT_TRUE(log.WaitForCalls(stopped + 3, 5000));
    EXPECT_GE(ElapsedMilliseconds(deadline, log.Times()[stopped]), 0);
    worker.CancelWait();
}

TEST_F(RepeatModeTest, CallsAgainAndAgainUntilClose) {
    std::unique_ptr<WaitingThread> worker(new WaitingThread(log.Function(), true));
    worker->Waiting(AddMilliseconds(UtcNow(), -100));
    ASSERT_TRUE(log.WaitForCalls(5, 5000));
    worker->Close();
    SleepMilliseconds(100);
    const std::size_t closed = log.Count();
    worker->Waiting(AddMilliseconds(UtcNow(), -100));
    SleepMilliseconds(200);
    EXPECT_EQ(closed, log.Count());
    const SteadyClock::time_point before = SteadyClock::now();
    worker.reset();
    EXPECT_LT(MillisecondsSince(before), 500);
}

TEST_F(RepeatModeTest, NewDeadlineDuringTheLoopMakesOneMoreCallThenWaits) {
    WaitingThread worker(log.Function(), true);
    worker.Waiting(AddMilliseconds(UtcNow(), -100));
    ASSERT_TRUE(log.WaitForCalls(5, 5000));
    const boost::xtime deadline = AddMilliseconds(UtcNow(), 400);
    worker.Waiting(deadline);
    const std::size_t handedOver = log.Count();
    ASSERT_TRUE(log.WaitForCalls(handedOver + 3, 5000));
    const std::vector<boost::xtime> times = log.Times();
    std::size_t early = 0;
    for (std::size_t i = handedOver; i < times.size(); ++i) {
        if (ElapsedMilliseconds(deadline, times[i]) < 0) {
            ++early;
        }
    }
    // The call under way when the deadline arrived, and the one its wake-up makes.
    EXPECT_LE(early, 2u);
    worker.Close();
}

// ---------------------------------------------------------------------------------------
// Control operations that find the worker inside a call are remembered, and none of them
// waits for the call to end.

struct BusyRow {
    int line;
    std::vector<OpKind> duringCall;  // WAITING hands a deadline 300 ms after the call began
    std::vector<bool> later;         // each call after it: at the deadline (true) or at once
};

void RunBusyRow(const BusyRow& row) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    CallLog log;
    WaitingThread worker(log.Function(), false);
    log.CloseGate();
    worker.Waiting(AddMilliseconds(UtcNow(), -100));
    ASSERT_TRUE(log.WaitForCalls(1, 5000));
    const boost::xtime deadline = AddMilliseconds(log.Times()[0], 300);
    for (OpKind kind : row.duringCall) {
        const SteadyClock::time_point before = SteadyClock::now();
        if (kind == WAITING) {
            worker.Waiting(deadline);
        } else if (kind == CANCEL_WAIT) {
            worker.CancelWait();
        } else {
            worker.Close();
        }
        EXPECT_LT(MillisecondsSince(before), 500);
    }
    log.OpenGate();
    SleepMilliseconds(700);
    const std::vector<boost::xtime> times = log.Times();
    ASSERT_EQ(row.later.size() + 1, times.size());
    for (std::size_t i = 0; i < row.later.size(); ++i) {
        const int at = ElapsedMilliseconds(deadline, times[i + 1]);
        if (row.later[i]) {
            EXPECT_GE(at, 0) << "call " << i + 1;
            EXPECT_LE(at, 500) << "call " << i + 1;
        } else {
            EXPECT_LT(at, 0) << "call " << i + 1;
        }
    }
}

// The operations take effect one after the other, as if each had found the worker waiting.
TEST(WaitingThreadTest, OperationsDuringACallAreRemembered) {
    const BusyRow rows[] = {
        {__LINE__, {WAITING}, {true}},
        // The cancel withdraws the Waiting handed before it...
        {__LINE__, {WAITING, CANCEL_WAIT}, {}},
        // ...but not one handed after it.
        {__LINE__, {CANCEL_WAIT, WAITING}, {true}},
        {__LINE__, {CANCEL_WAIT}, {}},
        // A second Waiting while the first is pending makes one call at once; a third one
        // then arms the worker again.
        {__LINE__, {WAITING, WAITING}, {false}},
        {__LINE__, {WAITING, WAITING, WAITING}, {false, true}},
        {__LINE__, {WAITING, WAITING, CANCEL_WAIT}, {false}},
        // Close ends the worker after the call; with a Waiting pending it makes one call
        // at once first. Nothing after Close counts.
        {__LINE__, {CLOSE}, {}},
        {__LINE__, {CLOSE, WAITING}, {}},
        {__LINE__, {WAITING, CLOSE}, {false}},
        {__LINE__, {WAITING, WAITING, CLOSE}, {false}},
        {__LINE__, {WAITING, WAITING, WAITING, CLOSE}, {false, false}},
    };
    RunRowsAtOnce(rows, RunBusyRow);
}

TEST(WaitingThreadTest, WaitingRightAfterConstructionIsNeverLost) {
    for (int i = 0; i < 50; ++i) {
        CallLog log;
        WaitingThread worker(log.Function(), false);
        worker.Waiting(AddMilliseconds(UtcNow(), 2));
        ASSERT_TRUE(log.WaitForCalls(1, 5000)) << "iteration " << i;
    }
}

TEST(WaitingThreadTest, DestructionJoinsACallInProgress) {
    CallLog log;
    std::unique_ptr<WaitingThread> worker(new WaitingThread(log.Function(), false));
    log.CloseGate();
    worker->Waiting(AddMilliseconds(UtcNow(), -100));
    ASSERT_TRUE(log.WaitForCalls(1, 5000));
    std::future<void> destroyed = std::async(std::launch::async, [&] { worker.reset(); });
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(150)));
    log.OpenGate();
    EXPECT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(1u, log.Count());
}

// A host's boost::thread that is interrupted while it destroys the worker still waits for
// the call in progress (which reaches into the object), and keeps the interruption for
// its next interruption point. An interruptible join would throw out of the destructor.
TEST(WaitingThreadTest, DestructionOnAnInterruptedThreadStillJoins) {
    CallLog log;
    std::unique_ptr<WaitingThread> worker(new WaitingThread(log.Function(), false));
    log.CloseGate();
    worker->Waiting(AddMilliseconds(UtcNow(), -100));
    ASSERT_TRUE(log.WaitForCalls(1, 5000));
    std::promise<void> destroyed;
    bool interruptionKept = false;
    boost::thread host([&] {
        worker.reset();
        destroyed.set_value();
        try {
            boost::this_thread::interruption_point();
        } catch (const boost::thread_interrupted&) {
            interruptionKept = true;
        }
    });
    host.interrupt();
    std::future<void> done = destroyed.get_future();
    EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(150)));
    log.OpenGate();
    EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
    host.join();
    EXPECT_TRUE(interruptionKept);
    EXPECT_EQ(1u, log.Count());
}

// ---------------------------------------------------------------------------------------
// A function that cannot be called, or that throws, ends the worker silently.

struct FailingRow {
    int line;
    bool repeat;
    bool empty;  // else the function throws
};

void RunFailingRow(const FailingRow& row) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    CallLog log;
    boost::function<void()> function;
    if (!row.empty) {
        function = [&log] {
            log.Record();
            throw std::runtime_error("preparation failed");
        };
    }
    std::unique_ptr<WaitingThread> worker(new WaitingThread(function, row.repeat));
    worker->Waiting(AddMilliseconds(UtcNow(), 50));
    SleepMilliseconds(200);
    worker->Waiting(AddMilliseconds(UtcNow(), -100));
    worker->CancelWait();
    worker->Waiting(AddMilliseconds(UtcNow(), -100));
    SleepMilliseconds(200);
    EXPECT_EQ(row.empty ? 0u : 1u, log.Count());
    const SteadyClock::time_point before = SteadyClock::now();
    worker.reset();
    EXPECT_LT(MillisecondsSince(before), 500);
}

TEST(WaitingThreadTest, FailingFunctionEndsTheWorkerSilently) {
    const FailingRow rows[] = {
        {__LINE__, false, true},
        {__LINE__, true, true},
        {__LINE__, false, false},
        {__LINE__, true, false},
    };
    RunRowsAtOnce(rows, RunFailingRow);
}

}  // namespace
