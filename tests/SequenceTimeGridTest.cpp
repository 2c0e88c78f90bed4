// The time grid: when its steps start (never before their slot, not much after), which
// steps take a slot, the due times it announces, its restarts, the three ways a Cancel
// ends a run, and its estimates.
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>
#include <korvane-seq/SequenceTimeGrid.h>
#include <korvane-seq/XTime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"

namespace {

boost::xtime Now() {
    boost::xtime now;
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

long long NanosecondsBetween(const boost::xtime& from, const boost::xtime& to) {
    return (static_cast<long long>(to.sec) - from.sec) * 1000000000LL + (to.nsec - from.nsec);
}

// Truncates toward zero: a moment less than a millisecond early reads as 0.
long long MillisecondsBetween(const boost::xtime& from, const boost::xtime& to) {
    return NanosecondsBetween(from, to) / 1000000;
}

bool Same(const boost::xtime& a, const boost::xtime& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
}

// What the test steps saw, in order; written on the run thread, read after the run.
struct Recorder {
    struct Entry {
        std::string what;
        boost::xtime at;
    };
    std::vector<Entry> runs;      // "A0", "A1", ...: a step and the clock when it started
    std::vector<Entry> prepares;  // "A": a Prepare and the due time it was given

    std::vector<std::string> RunNames() const {
        std::vector<std::string> names;
        for (const Entry& entry : runs) {
            names.push_back(entry.what);
        }
        return names;
    }
};

// A leaf that records its steps and the due times announced to it. One that takes no slot
// stands for a processing step.
class TimedStep : public SequenceBase {
public:
    TimedStep(const std::string& name, unsigned length, Recorder& recorder, bool takesSlot = true)
        : SequenceBase(length), name(name), recorder(recorder), takesSlot(takesSlot) {}

    bool RunOne() override {
        recorder.runs.push_back({name + std::to_string(current.load()), Now()});
        ++nbSteps;
        if (sleepMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        }
        if (onRun) {
            onRun(*this);
        }
        return runResult;
    }
    unsigned Prepare(boost::xtime at) override {
        recorder.prepares.push_back({name, at});
        ++prepareCount;
        return prepareAnswer;
    }
    bool Wait(bool) override { return takesSlot; }

    int sleepMs = 0;
    unsigned prepareAnswer = 0;
    std::atomic<int> prepareCount{0};  // for a control thread
    bool runResult = true;
    std::function<void(TimedStep&)> onRun;  // after the record, on the run thread

private:
    std::string name;
    Recorder& recorder;
    bool takesSlot;
};

// Reaches the grid's mutex and condition: RunAll releases the mutex only inside a slot
// wait, so a control thread that gets it knows the run is waiting for a slot.
class ProbedGrid : public SequenceTimeGrid {
public:
    using SequenceTimeGrid::SequenceTimeGrid;

    bool InSlotWait() {
        if (!mutex.try_lock()) {
            return false;
        }
        mutex.unlock();
        return true;
    }
    // Spins until the run waits for a slot. Only for a run that is under way.
    void AwaitSlotWait() {
        while (!InSlotWait()) {
            std::this_thread::yield();
        }
    }
    void NotifyWithoutCancel() { condition.notify_all(); }
};

// A one-shot latch.
class Latch {
public:
    void Open() { promise.set_value(); }
    void Await() { future.wait(); }
    bool AwaitFor(int ms) {
        return future.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }

private:
    std::promise<void> promise;
    std::shared_future<void> future{promise.get_future()};
};

// The slots that the observer saw: grid time and the start the grid read after the wait.
struct Slots {
    std::vector<std::pair<boost::xtime, boost::xtime> > seen;

    void Observe(SequenceTimeGrid& grid) {
        grid.SetSlotObserver([this](const boost::xtime& gridTime, const boost::xtime& start) {
            seen.push_back(std::make_pair(gridTime, start));
        });
    }
};

struct ChildShape {
    const char* name;
    unsigned length;
    bool takesSlot;
    int sleepMs;
};

struct TimingRow {
    int line;
    bool immediateStart;
    std::vector<unsigned> intervals;
    std::vector<ChildShape> children;
    std::vector<int> dueMs;  // each slot, after the start time that Begin took
    std::vector<std::string> runs;
    unsigned elapsedGrowth;
};

const TimingRow timingRows[] = {
    {__LINE__, false, {300}, {{"A", 3, true, 0}}, {300, 600, 900}, {"A0", "A1", "A2"}, 900},
    {__LINE__, true, {300}, {{"A", 3, true, 0}}, {0, 300, 600}, {"A0", "A1", "A2"}, 600},
    // A first slot less than a second away, most likely within the same second of the clock.
    {__LINE__, false, {100}, {{"A", 1, true, 0}}, {100}, {"A0"}, 100},
    // Two passes: the second one's slots are 100 ms apart, its first one 100 ms after the
    // last slot of the first pass.
    {__LINE__,
     false,
     {200, 100},
     {{"A", 3, true, 0}},
     {200, 400, 600, 700, 800, 900},
     {"A0", "A1", "A2", "A0", "A1", "A2"},
     900},
    {__LINE__,
     true,
     {200, 100},
     {{"A", 3, true, 0}},
     {0, 200, 400, 500, 600, 700},
     {"A0", "A1", "A2", "A0", "A1", "A2"},
     700},
    // A step without a slot runs right after the one before it and moves no slot.
    {__LINE__,
     false,
     {300},
     {{"A", 1, true, 0}, {"P", 1, false, 0}, {"B", 1, true, 0}},
     {300, 600},
     {"A0", "P0", "B0"},
     600},
    // Steps that take time, and steps that overrun their slot: the slots stay where they
    // are, and a slot already past is taken at once (and still accounted).
    {__LINE__, false, {200}, {{"A", 3, true, 150}}, {200, 400, 600}, {"A0", "A1", "A2"}, 600},
    {__LINE__, false, {200}, {{"A", 3, true, 350}}, {200, 400, 600}, {"A0", "A1", "A2"}, 600},
};

TEST(SequenceTimeGrid, StepsStartOnTheirSlotsNeverEarlier) {
    for (const TimingRow& row : timingRows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        Recorder recorder;
        SequenceTimeGrid grid(1, row.immediateStart, false);
        for (unsigned interval : row.intervals) {
            grid.AddTimeGrid(interval);
        }
        std::vector<int> sleeps;
        for (const ChildShape& wanted : row.children) {
            boost::shared_ptr<TimedStep> child(
                new TimedStep(wanted.name, wanted.length, recorder, wanted.takesSlot));
            child->sleepMs = wanted.sleepMs;
            grid.AddSequence(child);
        }
        Slots slots;
        slots.Observe(grid);
        EXPECT_EQ(static_cast<unsigned>(row.intervals.size()), grid.GetLength());

        const boost::xtime begin = Now();
        ASSERT_TRUE(grid.Begin());
        ASSERT_TRUE(grid.RunAll());

        EXPECT_EQ(row.runs, recorder.RunNames());
        EXPECT_EQ(row.elapsedGrowth, grid.GetElapsedTime());
        EXPECT_EQ(static_cast<unsigned>(row.intervals.size()), grid.GetCurrent());
        ASSERT_EQ(row.dueMs.size(), slots.seen.size());
        // The start time of Begin, from the first slot; every slot lies at its exact
        // distance from it, however late the steps before it ran.
        const boost::xtime origin = SubtractMilliseconds(slots.seen[0].first, row.dueMs[0]);
        EXPECT_GE(MillisecondsBetween(begin, origin), 0);
        EXPECT_LE(MillisecondsBetween(begin, origin), 50);
        std::size_t slot = 0;
        for (std::size_t run = 0; run < recorder.runs.size(); ++run) {
            const Recorder::Entry& entry = recorder.runs[run];
            SCOPED_TRACE(entry.what);
            const ChildShape* wanted = nullptr;
            for (const ChildShape& candidate : row.children) {
                if (entry.what[0] == candidate.name[0]) {
                    wanted = &candidate;
                }
            }
            ASSERT_NE(nullptr, wanted);
            if (!wanted->takesSlot) {
                ASSERT_GT(run, 0u);
                const boost::xtime& before = recorder.runs[run - 1].at;
                EXPECT_GE(MillisecondsBetween(before, entry.at), 0);
                EXPECT_LE(MillisecondsBetween(before, entry.at), 100);
                continue;
            }
            ASSERT_LT(slot, slots.seen.size());
            const boost::xtime& due = slots.seen[slot].first;
            const boost::xtime& start = slots.seen[slot].second;
            EXPECT_TRUE(Same(AddMilliseconds(origin, row.dueMs[slot]), due));
            EXPECT_GE(MillisecondsBetween(due, start), 0);
            EXPECT_GE(MillisecondsBetween(start, entry.at), 0);
            EXPECT_GE(MillisecondsBetween(begin, entry.at), row.dueMs[slot]);
            // Generous: a step that overran its slot delays the next one by what it overran.
            const int overrun = slot == 0 ? 0 : wanted->sleepMs > 200 ? 150 * int(slot) : 0;
            EXPECT_LE(MillisecondsBetween(due, entry.at), 300 + overrun);
            ++slot;
        }
        EXPECT_EQ(slots.seen.size(), slot);
    }
}

// The observer is called once per step that takes grid time, after its slot was reached
// and before the step runs, with or without a wait before it.
TEST(SequenceTimeGrid, TheSlotObserverSeesEachSlotBeforeItsStep) {
    for (const bool immediateStart : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "immediateStart " << immediateStart);
        Recorder recorder;
        SequenceTimeGrid grid(1, immediateStart, false);
        grid.AddTimeGrid(50);
        grid.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("A", 1, recorder)));
        grid.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("P", 1, recorder, false)));
        grid.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("B", 2, recorder)));
        std::vector<std::size_t> runsBefore;
        std::vector<long long> lateness;
        grid.SetSlotObserver([&](const boost::xtime& gridTime, const boost::xtime& start) {
            runsBefore.push_back(recorder.runs.size());
            lateness.push_back(MillisecondsBetween(gridTime, start));
        });
        ASSERT_TRUE(grid.Begin());
        ASSERT_TRUE(grid.RunAll());
        EXPECT_EQ((std::vector<std::size_t>{0, 2, 3}), runsBefore);
        for (const long long late : lateness) {
            EXPECT_GE(late, 0);
            EXPECT_LE(late, 300);
        }
    }
}

TEST(SequenceTimeGrid, WithoutIntervalsRunsNothing) {
    Recorder recorder;
    SequenceTimeGrid grid(4, false, false);
    grid.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("A", 1, recorder)));
    EXPECT_EQ(4u, grid.GetLength());
    EXPECT_EQ(0u, grid.GetTotalTime());
    ASSERT_TRUE(grid.Begin());
    EXPECT_TRUE(grid.RunAll());
    EXPECT_TRUE(recorder.runs.empty());
    EXPECT_EQ(0u, grid.GetSpendTime());
    EXPECT_EQ(0u, grid.GetElapsedTime());
}

TEST(SequenceTimeGrid, ToAParentListTheWholeGridIsOneStep) {
    Recorder recorder;
    boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, true, false));
    grid->AddTimeGrid(20);
    grid->AddTimeGrid(10);
    grid->AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("A", 2, recorder)));
    SequenceList list(2, false);
    list.AddSequence(grid);
    list.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("B", 1, recorder)));
    EXPECT_TRUE(list.RunAll());
    const std::vector<std::string> expected = {"A0", "A1", "A0", "A1", "B0",
                                               "A0", "A1", "A0", "A1", "B0"};
    EXPECT_EQ(expected, recorder.RunNames());
    EXPECT_FALSE(grid->Next());
    EXPECT_EQ(2u, grid->GetCurrent());
}

TEST(SequenceTimeGrid, RunAllIsFalseWhenNoChildBeginsOrAStepIsFalse) {
    Recorder recorder;
    SequenceTimeGrid empty(1, true, false);
    empty.AddTimeGrid(10);
    empty.AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(0)));
    empty.Begin();
    EXPECT_FALSE(empty.RunAll());

    SequenceTimeGrid grid(1, true, false);
    grid.AddTimeGrid(10);
    boost::shared_ptr<TimedStep> child(new TimedStep("A", 3, recorder));
    child->onRun = [](TimedStep& step) { step.runResult = step.GetCurrent() < 1; };
    grid.AddSequence(child);
    ASSERT_TRUE(grid.Begin());
    EXPECT_FALSE(grid.RunAll());
    EXPECT_EQ((std::vector<std::string>{"A0", "A1"}), recorder.RunNames());
}

TEST(SequenceTimeGrid, HoldsItsMutexWhileChildrenRunAndReleasesItOnAnException) {
    Recorder recorder;
    ProbedGrid grid(1, true, false);
    grid.AddTimeGrid(10);
    boost::shared_ptr<TimedStep> child(new TimedStep("A", 2, recorder));
    std::vector<bool> freeDuringStep;
    child->onRun = [&](TimedStep& step) {
        std::async(std::launch::async, [&] { freeDuringStep.push_back(grid.InSlotWait()); }).wait();
        if (step.GetCurrent() == 1) {
            throw std::runtime_error("acquisition failed");
        }
    };
    grid.AddSequence(child);
    ASSERT_TRUE(grid.Begin());
    EXPECT_THROW(grid.RunAll(), std::runtime_error);
    EXPECT_EQ((std::vector<bool>{false, false}), freeDuringStep);
    EXPECT_TRUE(grid.InSlotWait());
}

// Due times: the children from the current one on are told when their last step is due,
// up to the first that answers with a lead time.
TEST(SequenceTimeGrid, PrepXTimeAnnouncesDueTimesUpToTheFirstAnswer) {
    Recorder recorder;
    SequenceTimeGrid grid(1, false, false);
    grid.AddTimeGrid(100);
    boost::shared_ptr<TimedStep> dummy(new TimedStep("D", 1, recorder));
    boost::shared_ptr<TimedStep> xray(new TimedStep("X", 2, recorder));
    boost::shared_ptr<TimedStep> last(new TimedStep("L", 1, recorder));
    xray->prepareAnswer = 300;
    last->prepareAnswer = 7;
    grid.AddSequence(dummy);
    grid.AddSequence(xray);
    grid.AddSequence(last);

    // Outside a pass no interval is current: nothing is announced.
    ASSERT_TRUE(grid.Begin());
    EXPECT_EQ(0u, grid.PrepXTime(Now()));
    EXPECT_TRUE(recorder.prepares.empty());

    Slots slots;
    unsigned answer = 0;
    boost::xtime askedFrom;
    grid.SetSlotObserver([&](const boost::xtime& gridTime, const boost::xtime& start) {
        slots.seen.push_back(std::make_pair(gridTime, start));
        if (slots.seen.size() == 1) {
            askedFrom = gridTime;
            answer = grid.PrepXTime(gridTime);
        }
    });
    ASSERT_TRUE(grid.Begin());
    ASSERT_TRUE(grid.RunAll());
    EXPECT_EQ(300u, answer);
    ASSERT_EQ(4u, slots.seen.size());
    const boost::xtime origin = SubtractMilliseconds(slots.seen[0].first, 100);
    ASSERT_EQ(4u, recorder.prepares.size());
    const struct {
        const char* name;
        boost::xtime due;
    } expected[] = {
        {"D", AddMilliseconds(origin, 100)},
        {"X", AddMilliseconds(origin, 300)},
        {"D", AddMilliseconds(askedFrom, 100)},
        {"X", AddMilliseconds(askedFrom, 300)},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].name, recorder.prepares[i].what);
        EXPECT_TRUE(Same(expected[i].due, recorder.prepares[i].at));
    }
    // The x-ray step's last frame is due on its own slot.
    EXPECT_TRUE(Same(slots.seen[2].first, recorder.prepares[1].at));

    recorder.prepares.clear();
    EXPECT_EQ(0u, grid.PrepXTime(Now()));
    EXPECT_TRUE(recorder.prepares.empty());
}

// A Reset while a child's step runs is carried out when the step returns: the grid takes
// a new start time, announces the due times again and goes on from the first child.
TEST(SequenceTimeGrid, AResetDuringAStepRestartsFromANewStartTime) {
    Recorder recorder;
    SequenceTimeGrid grid(1, false, true);
    grid.AddTimeGrid(100);
    boost::shared_ptr<TimedStep> child(new TimedStep("A", 3, recorder));
    Latch inStep;
    Latch resetDone;
    bool first = true;
    child->onRun = [&](TimedStep& step) {
        if (step.GetCurrent() == 1 && first) {
            first = false;
            inStep.Open();
            resetDone.Await();
        }
    };
    grid.AddSequence(child);
    Slots slots;
    slots.Observe(grid);
    std::thread control([&] {
        inStep.Await();
        grid.Reset();
        resetDone.Open();
    });
    ASSERT_TRUE(grid.Begin());
    EXPECT_TRUE(grid.RunAll());
    control.join();

    EXPECT_EQ((std::vector<std::string>{"A0", "A1", "A0", "A1", "A2"}), recorder.RunNames());
    ASSERT_EQ(5u, slots.seen.size());
    ASSERT_EQ(2u, recorder.prepares.size());
    const boost::xtime origin = SubtractMilliseconds(slots.seen[0].first, 100);
    const boost::xtime restart = SubtractMilliseconds(slots.seen[2].first, 100);
    EXPECT_TRUE(Same(AddMilliseconds(origin, 300), recorder.prepares[0].at));
    EXPECT_TRUE(Same(AddMilliseconds(restart, 300), recorder.prepares[1].at));
    EXPECT_GE(MillisecondsBetween(recorder.runs[1].at, restart), 0);
    for (std::size_t slot = 2; slot < 5; ++slot) {
        EXPECT_TRUE(Same(AddMilliseconds(restart, 100 * int(slot - 1)), slots.seen[slot].first));
        EXPECT_GE(MillisecondsBetween(slots.seen[slot].first, recorder.runs[slot].at), 0);
    }
    EXPECT_EQ(1u, grid.GetCurrent());
}

// A Reset while the grid waits for a slot: the step of that slot is the first of the
// restarted pass, run once.
TEST(SequenceTimeGrid, AResetDuringASlotWaitRunsTheFirstStepOnce) {
    Recorder recorder;
    ProbedGrid grid(1, true, true);
    grid.AddTimeGrid(300);
    Latch firstRan;
    boost::shared_ptr<TimedStep> child(new TimedStep("A", 3, recorder));
    child->onRun = [&](TimedStep& step) {
        if (step.GetNbSteps() == 1) {
            firstRan.Open();
        }
    };
    grid.AddSequence(child);
    std::thread control([&] {
        firstRan.Await();
        grid.AwaitSlotWait();
        grid.Reset();
    });
    ASSERT_TRUE(grid.Begin());
    EXPECT_TRUE(grid.RunAll());
    control.join();
    EXPECT_EQ((std::vector<std::string>{"A0", "A0", "A1", "A2"}), recorder.RunNames());
}

// A child that comes back stopped on its own: a restartable grid runs the pass again, its
// slots going on; any other grid ends the pass there.
TEST(SequenceTimeGrid, AStoppedChildRestartsThePassOfARestartableGrid) {
    const struct {
        int line;
        bool restartable;
        std::vector<std::string> runs;
    } rows[] = {
        {__LINE__, true, {"A0", "A0", "A1"}},
        {__LINE__, false, {"A0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        Recorder recorder;
        SequenceTimeGrid grid(1, false, row.restartable);
        grid.AddTimeGrid(50);
        boost::shared_ptr<TimedStep> child(new TimedStep("A", 2, recorder));
        child->onRun = [](TimedStep& step) {
            if (step.GetNbSteps() == 1) {
                step.Cancel();
            }
        };
        grid.AddSequence(child);
        Slots slots;
        slots.Observe(grid);
        ASSERT_TRUE(grid.Begin());
        EXPECT_TRUE(grid.RunAll());
        EXPECT_EQ(row.runs, recorder.RunNames());
        ASSERT_EQ(row.runs.size(), slots.seen.size());
        for (std::size_t slot = 1; slot < slots.seen.size(); ++slot) {
            EXPECT_TRUE(
                Same(AddMilliseconds(slots.seen[slot - 1].first, 50), slots.seen[slot].first));
        }
        EXPECT_EQ(1u, grid.GetCurrent());
    }
}

// When the Cancel comes, as seen from the run.
enum CancelMoment {
    beforeRunAll,     // after Begin, from the run thread
    duringSlotWait,   // from a control thread while the grid waits for a slot
    afterSlotWait,    // from a control thread after the wait, before the step
    duringChildStep,  // from a control thread while a child's step runs
};

struct CancelRow {
    int line;
    bool immediateStart;
    unsigned interval;
    CancelMoment moment;
    int errorLine;
    std::vector<std::string> runs;
    unsigned elapsed;
};

const CancelRow cancelRows[] = {
    // A Cancel before the first slot wait still ends it at once.
    {__LINE__, false, 10000, beforeRunAll, 175, {}, 0},
    {__LINE__, true, 10000, beforeRunAll, 184, {}, 0},
    {__LINE__, false, 10000, duringSlotWait, 175, {}, 0},
    {__LINE__, true, 10000, duringSlotWait, 175, {"A0"}, 0},
    {__LINE__, false, 50, afterSlotWait, 184, {}, 50},
    {__LINE__, true, 10000, afterSlotWait, 184, {}, 0},
    {__LINE__, true, 10000, duringChildStep, 200, {"A0"}, 0},
};

typedef std::chrono::steady_clock SteadyClock;

long long SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

// In the rows after the slot wait and during a step, the Cancel comes while the run holds
// the grid's mutex and waits for the Cancel to return: a Cancel that took the mutex, or
// waited for the step, would hang there.
TEST(SequenceTimeGrid, CancelEndsTheRunWithTheLineOfWhereItMetTheRun) {
    for (const CancelRow& row : cancelRows) {
        SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
        LogCapture log;
        Recorder recorder;
        ProbedGrid grid(1, row.immediateStart, false);
        grid.AddTimeGrid(row.interval);
        boost::shared_ptr<TimedStep> child(new TimedStep("A", 3, recorder));
        grid.AddSequence(child);
        Latch reached;
        Latch canceled;
        if (row.moment == afterSlotWait) {
            grid.SetSlotObserver([&](const boost::xtime&, const boost::xtime&) {
                reached.Open();
                canceled.Await();
            });
        }
        if (row.moment == duringChildStep) {
            child->onRun = [&](TimedStep&) {
                reached.Open();
                canceled.Await();
            };
        }
        std::atomic<long long> canceledAt(0);
        std::thread control([&] {
            if (row.moment == beforeRunAll) {
                return;
            }
            if (row.moment == duringSlotWait) {
                // The run is under way once the due times were announced (and, with an
                // immediate start, once the first step ran); then only the slot wait
                // leaves the mutex free.
                while (child->prepareCount == 0 ||
                       (row.immediateStart && child->GetNbSteps() == 0)) {
                    std::this_thread::yield();
                }
                grid.AwaitSlotWait();
            } else {
                reached.Await();
            }
            canceledAt = SteadyNanoseconds();
            grid.Cancel();
            canceled.Open();
        });
        ASSERT_TRUE(grid.Begin());
        if (row.moment == beforeRunAll) {
            canceledAt = SteadyNanoseconds();
            grid.Cancel();
        }
        const std::string what =
            ".\\SequenceTimeGrid(" + std::to_string(row.errorLine) + "): sequence canceled";
        try {
            grid.RunAll();
            ADD_FAILURE() << "the run ended without an error";
        } catch (const SequenceException& error) {
            EXPECT_EQ(what, error.what());
            EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
        }
        const long long endedAt = SteadyNanoseconds();
        control.join();
        EXPECT_LE((endedAt - canceledAt) / 1000000, 500);
        EXPECT_EQ(std::vector<std::string>{"[E] " + what + "\n"}, log.Texts());
        EXPECT_EQ(row.runs, recorder.RunNames());
        EXPECT_EQ(row.elapsed, grid.GetElapsedTime());
        // A Cancel between Begin and RunAll is taken up by the grid when its run starts;
        // the child, begun again by the pass, never saw it.
        EXPECT_TRUE(grid.IsStopped());
        EXPECT_EQ(row.moment != beforeRunAll, child->IsStopped());
    }
}

// A condition wait may return without a notification; only a Cancel ends a slot wait early.
TEST(SequenceTimeGrid, AWakeUpWithoutCancelWaitsOnToTheSlot) {
    Recorder recorder;
    ProbedGrid grid(1, false, false);
    grid.AddTimeGrid(500);
    grid.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("A", 1, recorder)));
    Slots slots;
    slots.Observe(grid);
    std::atomic<bool> done(false);
    std::thread waker([&] {
        while (!done) {
            grid.NotifyWithoutCancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const boost::xtime begin = Now();
    ASSERT_TRUE(grid.Begin());
    EXPECT_TRUE(grid.RunAll());
    done = true;
    waker.join();
    ASSERT_EQ(1u, recorder.runs.size());
    EXPECT_GE(MillisecondsBetween(begin, recorder.runs[0].at), 500);
    EXPECT_GE(MillisecondsBetween(slots.seen[0].first, slots.seen[0].second), 0);
    EXPECT_EQ(500u, grid.GetElapsedTime());
}

// canceled stays set until a Reset clears it: every further run of the grid fails too.
TEST(SequenceTimeGrid, ACancelHoldsUntilAReset) {
    LogCapture log(true);
    Recorder recorder;
    SequenceTimeGrid grid(1, false, true);
    grid.AddTimeGrid(10);
    grid.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("A", 1, recorder)));
    grid.Cancel();
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(grid.Begin());
        EXPECT_THROW(grid.RunAll(), SequenceException);
    }
    grid.Reset();
    ASSERT_TRUE(grid.Begin());
    EXPECT_TRUE(grid.RunAll());
    EXPECT_EQ(std::vector<std::string>{"A0"}, recorder.RunNames());
}

TEST(SequenceTimeGrid, TotalTimeCountsTheChildrenThatTakeSlots) {
    Recorder recorder;
    SequenceTimeGrid grid(1, true, false);
    EXPECT_EQ(0u, grid.GetTotalTime());
    grid.AddTimeGrid(500);
    grid.AddTimeGrid(200);
    EXPECT_EQ(0u, grid.GetTotalTime());
    grid.AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(3)));
    grid.AddSequence(boost::shared_ptr<SequenceBase>(new TimedStep("P", 1, recorder, false)));
    EXPECT_EQ(2100u, grid.GetTotalTime());
    SequenceTimeGrid immediate(1, false, false);
    immediate.AddTimeGrid(500);
    immediate.AddTimeGrid(200);
    immediate.AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(3)));
    EXPECT_EQ(2100u, immediate.GetTotalTime());
}

TEST(SequenceTimeGrid, SpendTimeCountsTheCurrentChildsStepsAndSlots) {
    for (const bool immediateStart : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "immediateStart " << immediateStart);
        Recorder recorder;
        SequenceTimeGrid grid(1, immediateStart, false);
        EXPECT_EQ(0u, grid.GetSpendTime());
        grid.AddTimeGrid(30);
        boost::shared_ptr<TimedStep> child(new TimedStep("A", 3, recorder));
        child->SetTimeStep(10);  // a total time of 30
        grid.AddSequence(child);
        std::vector<unsigned> spent;
        grid.SetSlotObserver([&](const boost::xtime&, const boost::xtime&) {
            spent.push_back(grid.GetSpendTime());
        });
        ASSERT_TRUE(grid.Begin());
        EXPECT_EQ(0u, grid.GetSpendTime());
        ASSERT_TRUE(grid.RunAll());
        // t * (c + 1) + I * c with immediateStart, + I * (c + 1) without.
        const std::vector<unsigned> expected = immediateStart ? std::vector<unsigned>{30, 90, 150}
                                                              : std::vector<unsigned>{60, 120, 180};
        EXPECT_EQ(expected, spent);
        EXPECT_EQ(0u, grid.GetSpendTime());
    }
}

}  // namespace
