// Control from other threads at the exact boundaries where a run moves on: a test step
// parks the run thread there (inside Begin, inside Next, inside a host function, in a
// slot wait) while the control thread calls Cancel or Reset, then releases it. Once
// Cancel has returned no further leaf step may begin and the run must end cancelled; a
// Reset only records itself, and Begin and host functions run on the run thread only.
#include <korvane-seq/korvane-seq.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Handshake.h"
#include "LogCapture.h"
#include "RaisedCode.h"

namespace {

using std::chrono::milliseconds;
typedef std::chrono::steady_clock SteadyClock;

// A run that does not end within this has missed a Cancel or hangs.
const milliseconds stuck(5000);

// A one-shot latch.
using korvane_test::Latch;
using korvane_test::Parking;

// The threads on which Begin and the host functions ran.
class Threads {
public:
    void Record(const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::make_pair(std::string(what), std::this_thread::get_id()));
    }
    // The calls made on any thread other than `runThread`.
    std::vector<std::string> Elsewhere(std::thread::id runThread) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> names;
        for (const auto& call : calls) {
            if (call.second != runThread) {
                names.push_back(call.first);
            }
        }
        return names;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id> > calls;  // guarded by mutex
};

// A leaf with hooks in Begin, RunOne, Next and Cancel; it counts its steps.
class HookedStep : public SequenceBase {
public:
    HookedStep(const char* name, unsigned length, Threads& threads)
        : SequenceBase(length), name(name), threads(threads) {}

    bool Begin() override {
        threads.Record(name);
        if (onBegin) {
            onBegin();
        }
        return SequenceBase::Begin();
    }
    bool RunOne() override {
        ++runs;
        if (onRun) {
            onRun();
        }
        ++nbSteps;
        return true;
    }
    bool Next() override {
        if (onNext) {
            onNext();
        }
        return SequenceBase::Next();
    }
    void Cancel() override {
        SequenceBase::Cancel();
        if (onCancel) {
            onCancel();
        }
    }

    std::atomic<unsigned> runs{0};
    std::function<void()> onBegin, onRun, onNext, onCancel;

private:
    const char* name;
    Threads& threads;
};

// A wait that lets the test see when it waits: it holds its mutex everywhere else.
class ProbedTempo : public SequenceTempo {
public:
    ProbedTempo(unsigned length, int seconds, Threads& threads)
        : SequenceTempo(length, seconds), threads(threads) {}
    bool Begin() override {
        threads.Record("tempo");
        ++begins;
        if (onBegin) {
            onBegin();
        }
        return SequenceTempo::Begin();
    }
    bool RunOne() override {
        ++runs;
        return SequenceTempo::RunOne();
    }
    void AwaitWaiting() {
        while (runs == 0) {
            std::this_thread::yield();
        }
        boost::mutex::scoped_lock lock(mutex);
    }

    std::atomic<unsigned> begins{0};
    std::atomic<unsigned> runs{0};
    std::function<void()> onBegin;

private:
    Threads& threads;
};

class ProbedGrid : public SequenceTimeGrid {
public:
    using SequenceTimeGrid::SequenceTimeGrid;
    // Once the run is under way, the grid's mutex is free only while it waits for a slot.
    void AwaitSlotWait() {
        for (;;) {
            if (mutex.try_lock()) {
                mutex.unlock();
                return;
            }
            std::this_thread::yield();
        }
    }
};

template <class Step>
boost::shared_ptr<Step> Share(Step* step) {
    return boost::shared_ptr<Step>(step);
}

// Runs `root` on a thread of its own; the future gives the code it raised (-1 for none)
// and whether RunAll returned true.
struct RunHandle {
    std::future<std::pair<int, bool> > outcome;
    std::thread::id thread;
};

RunHandle Start(SequenceList& root, bool beginFirst = false) {
    std::promise<std::thread::id> id;
    RunHandle run;
    std::future<std::thread::id> started = id.get_future();
    std::shared_ptr<std::promise<std::thread::id> > shared(
        new std::promise<std::thread::id>(std::move(id)));
    run.outcome = std::async(std::launch::async, [&root, beginFirst, shared] {
        shared->set_value(std::this_thread::get_id());
        bool result = false;
        const int code = CodeOf([&] {
            if (beginFirst) {
                root.Begin();
            }
            result = root.RunAll();
        });
        return std::make_pair(code, result);
    });
    run.thread = started.get();
    return run;
}

// Calls `control` on a thread of its own and tells whether it returned within `within`.
bool ReturnsWithin(milliseconds within, const std::function<void()>& control) {
    std::shared_ptr<Latch> done(new Latch);
    std::thread([control, done] {
        control();
        done->Open();
    }).detach();
    return done->AwaitFor(within);
}

class ControlTest : public ::testing::Test {
protected:
    Threads threads;
    LogCapture log;
};

// The Cancel lands while the run thread begins the next child, which used to clear the
// cancel that had just been passed to it: the run went on and returned true.
TEST_F(ControlTest, CancelWhileTheNextChildBeginsEndsTheRun) {
    SequenceList root(1, false);
    auto first = Share(new HookedStep("first", 1, threads));
    auto next = Share(new HookedStep("next", 1, threads));
    root.AddSequence(first);
    root.AddSequence(next);
    Parking parking;
    next->onBegin = [&] { parking.Park(); };
    parking.Arm();
    RunHandle run = Start(root);
    ASSERT_TRUE(parking.reached.AwaitFor(stuck));
    root.Cancel();
    parking.release.Open();
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    EXPECT_EQ(std::make_pair(int(ErrorSequence::ERROR_CANCELED), false), run.outcome.get());
    EXPECT_EQ(1u, first->runs);
    EXPECT_EQ(0u, next->runs) << "a step began after Cancel returned";
    EXPECT_EQ(std::vector<std::string>{"[E] .\\SequenceList(159): sequence canceled\n"},
              log.Texts());
}

// A dummy then a wait of 10 s; the Cancel lands while the wait begins. The wait must not
// start: the run ends at once with the list's cancel line.
TEST_F(ControlTest, CancelWhileAWaitBeginsDoesNotWait) {
    SequenceList root(1, false);
    root.AddSequence(Share(new SequenceDummy(1, [] {})));
    auto tempo = Share(new ProbedTempo(1, 10, threads));
    root.AddSequence(tempo);
    Parking parking;
    tempo->onBegin = [&] { parking.Park(); };
    parking.Arm();
    const auto start = SteadyClock::now();
    RunHandle run = Start(root);
    ASSERT_TRUE(parking.reached.AwaitFor(stuck));
    root.Cancel();
    parking.release.Open();
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    EXPECT_EQ(int(ErrorSequence::ERROR_CANCELED), run.outcome.get().first);
    EXPECT_LT(SteadyClock::now() - start, milliseconds(5000));
    EXPECT_EQ(0u, tempo->runs);
}

// The control thread is held inside the child's Cancel, after the child was stopped and
// before the grid's own flags would have been set: the run thread sees the stopped child
// and ends the pass meanwhile. It must end cancelled, not with true.
TEST_F(ControlTest, GridCancelSetsItsFlagsBeforeItCancelsTheChild) {
    ProbedGrid grid(1, true, false);
    grid.AddTimeGrid(0);
    auto child = Share(new HookedStep("child", 1000000, threads));
    grid.AddSequence(child);
    Latch runEnded;
    child->onCancel = [&] { runEnded.AwaitFor(milliseconds(2000)); };
    Latch running;
    child->onRun = [&] {
        if (child->runs == 10) {
            running.Open();
        }
    };
    RunHandle run = Start(grid, true);
    ASSERT_TRUE(running.AwaitFor(stuck));
    std::thread control([&] { grid.Cancel(); });
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    runEnded.Open();
    control.join();
    const std::pair<int, bool> outcome = run.outcome.get();
    EXPECT_EQ(int(ErrorSequence::ERROR_CANCELED), outcome.first);
    EXPECT_LT(child->runs, 1000000u);
}

// A list whose current child is a processing step: the function's true result clears the
// step's own stop flag, but the list still sees that it was cancelled itself.
TEST_F(ControlTest, CancelDuringAProcessingStepReachesTheList) {
    SequenceList root(1, false);
    root.AddSequence(Share(new SequenceProcessing(1, [&root] {
        root.Cancel();
        return true;
    })));
    auto after = Share(new HookedStep("after", 1, threads));
    root.AddSequence(after);
    EXPECT_EQ(ErrorSequence::ERROR_CANCELED, CodeOf([&] { root.RunAll(); }));
    EXPECT_EQ(0u, after->runs);
}

// A restartable inner list is reset while the run thread is in its sibling (a processing
// step): the restart, with the Begin of the list's children, happens on the run thread
// once it reaches the list's boundary, never on the control thread.
TEST_F(ControlTest, ResetOfAnInnerListWhileTheRunIsInASiblingBeginsOnTheRunThread) {
    SequenceList root(2, false);
    boost::shared_ptr<SequenceList> inner(new SequenceList(1, true));
    auto step = Share(new HookedStep("inner step", 2, threads));
    inner->AddSequence(step);
    root.AddSequence(inner);
    Parking parking;
    root.AddSequence(Share(new SequenceProcessing(1, [&] {
        threads.Record("processing");
        parking.Park();
        return true;
    })));
    parking.Arm();
    RunHandle run = Start(root);
    ASSERT_TRUE(parking.reached.AwaitFor(stuck));
    EXPECT_TRUE(ReturnsWithin(milliseconds(2000), [&] { inner->Reset(); }));
    parking.release.Open();
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    EXPECT_EQ(std::make_pair(-1, true), run.outcome.get());
    EXPECT_EQ(std::vector<std::string>{}, threads.Elsewhere(run.thread));
    EXPECT_EQ(4u, step->runs);
}

// A Reset of a restartable grid while it waits for a slot: the grid begins again on the
// run thread (the delayed dummy's host query with it), and takes the moment of the Reset
// as its new start time.
TEST_F(ControlTest, ResetDuringASlotWaitRestartsTheGridOnTheRunThread) {
    ProbedGrid grid(1, false, true);
    grid.AddTimeGrid(300);
    boost::shared_ptr<SequenceDelayedDummy> dummy(new SequenceDelayedDummy(
        2, [this] { threads.Record("dummy acquire"); },
        [this](long& delay) {
            threads.Record("delay query");
            delay = 5;
        }));
    dummy->SetMaximumDelayTime(1);
    grid.AddSequence(dummy);
    std::vector<boost::xtime> slots;
    grid.SetSlotObserver(
        [&](const boost::xtime& gridTime, const boost::xtime&) { slots.push_back(gridTime); });
    RunHandle run = Start(grid, true);
    std::this_thread::sleep_for(milliseconds(50));
    grid.AwaitSlotWait();
    boost::xtime before;
    boost::xtime_get(&before, boost::TIME_UTC_);
    grid.Reset();
    boost::xtime after;
    boost::xtime_get(&after, boost::TIME_UTC_);
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    EXPECT_EQ(std::make_pair(-1, true), run.outcome.get());
    EXPECT_EQ(std::vector<std::string>{}, threads.Elsewhere(run.thread));
    ASSERT_EQ(2u, slots.size());
    // The first slot is due one interval after the Reset, not after the first Begin.
    EXPECT_FALSE(IsLater(AddMilliseconds(before, 300), slots[0]));
    EXPECT_FALSE(IsLater(slots[0], AddMilliseconds(after, 300)));
    EXPECT_EQ(2u, dummy->GetNbSteps());
}

// A Reset while the run thread is inside the last step of an all-at-once list's pass
// returns at once, and the run thread restarts the list at its next boundary: the
// repetitions then run from the first one.
TEST_F(ControlTest, ResetAtTheEndOfAPassRestartsTheCountedList) {
    SequenceList root(1, false);
    boost::shared_ptr<SequenceListAll> all(new SequenceListAll(2, true));
    auto step = Share(new HookedStep("step", 1, threads));
    all->AddSequence(step);
    root.AddSequence(all);
    Parking parking;
    step->onNext = [&] { parking.Park(); };
    parking.Arm();
    RunHandle run = Start(root);
    ASSERT_TRUE(parking.reached.AwaitFor(stuck));
    EXPECT_TRUE(ReturnsWithin(milliseconds(2000), [&] { all->Reset(); }));
    EXPECT_EQ(0u, all->GetCurrent()) << "a Reset from another thread only records itself";
    parking.release.Open();
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    EXPECT_EQ(std::make_pair(-1, true), run.outcome.get());
    // One step before the Reset, then both repetitions from the first.
    EXPECT_EQ(3u, step->runs);
    // Its two repetitions: finished, the list stays at its length when its parent moves on.
    EXPECT_EQ(2u, all->GetCurrent());
    EXPECT_EQ(std::vector<std::string>{}, threads.Elsewhere(run.thread));
}

// Two Resets during one step count as one restart.
TEST_F(ControlTest, TwoResetsDuringOneStepCountOnce) {
    SequenceList root(1, true);
    auto step = Share(new HookedStep("step", 2, threads));
    root.AddSequence(step);
    Parking parking;
    step->onRun = [&] { parking.Park(); };
    parking.Arm();
    RunHandle run = Start(root);
    ASSERT_TRUE(parking.reached.AwaitFor(stuck));
    root.Reset();
    root.Reset();
    parking.release.Open();
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    EXPECT_EQ(std::make_pair(-1, true), run.outcome.get());
    EXPECT_EQ(3u, step->runs);
    // The restart discounted the one repetition begun: (0 + 1) x 1 child.
    EXPECT_EQ(2u, root.GetNbSteps());
}

// A host child whose Cancel calls back into its dose list: the dose list passes the
// cancel on outside its own gate, so the call back cannot deadlock the control thread.
TEST_F(ControlTest, DoseCancelCallsItsChildOutsideItsGate) {
    SequenceDose dose([](float) {}, false);
    dose.AddDose(1.0f);
    auto child = Share(new HookedStep("child", 1, threads));
    dose.AddSequence(child);
    child->onCancel = [&dose] { dose.Resume(); };
    RunHandle run = Start(dose);
    std::this_thread::sleep_for(milliseconds(20));
    // The dose list waits for Resume; the child is current.
    EXPECT_TRUE(ReturnsWithin(milliseconds(2000), [&] { dose.Cancel(); }));
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    EXPECT_EQ(int(ErrorSequence::ERROR_CANCELED), run.outcome.get().first);
}

// A Reset of a restartable list ends the wait of a tempo below it at once: the list
// starts its repetition again, and the wait begins anew.
TEST_F(ControlTest, ResetEndsAWaitOnTheListsPath) {
    SequenceList root(1, true);
    boost::shared_ptr<SequenceList> plain(new SequenceList(1, false));
    auto tempo = Share(new ProbedTempo(1, 30, threads));
    plain->AddSequence(tempo);
    root.AddSequence(plain);
    const auto start = SteadyClock::now();
    RunHandle run = Start(root);
    tempo->AwaitWaiting();
    root.Reset();
    while (tempo->runs < 2) {
        std::this_thread::yield();
    }
    tempo->AwaitWaiting();
    root.Cancel();
    ASSERT_EQ(std::future_status::ready, run.outcome.wait_for(stuck));
    // The restartable root answers the Cancel by restarting too; a second one reaches the
    // wait and ends the run.
    while (run.outcome.wait_for(milliseconds(10)) != std::future_status::ready) {
        root.Cancel();
    }
    EXPECT_LT(SteadyClock::now() - start, milliseconds(10000));
    EXPECT_EQ(0u, tempo->GetNbSteps()) << "an interrupted wait accounts nothing";
    EXPECT_GE(tempo->begins, 2u);
    EXPECT_EQ(std::vector<std::string>{}, threads.Elsewhere(run.thread));
}

// A Reset recorded while the list begins a child that then declines (a delayed dummy's
// host reset the run from its delay query, say): the list is back on repetition 0 and runs
// it, instead of moving on to repetition 1.
TEST_F(ControlTest, AResetDuringABeginThatDeclinesRestartsTheRepetition) {
    SequenceList root(2, true);
    auto first = Share(new HookedStep("first", 1, threads));
    auto declines = Share(new HookedStep("declines", 0, threads));
    root.AddSequence(first);
    root.AddSequence(declines);
    bool resetOnce = true;
    declines->onBegin = [&] {
        if (resetOnce) {
            resetOnce = false;
            root.Reset();
        }
    };
    EXPECT_TRUE(root.RunAll());
    // Repetition 0 twice (before and after the Reset), then repetition 1.
    EXPECT_EQ(3u, first->runs);
    EXPECT_EQ(2u, root.GetCurrent());
}

// A Cancel made before the run's Begin is cleared by it: the run goes on.
TEST_F(ControlTest, ACancelBeforeBeginIsCleared) {
    SequenceList root(1, false);
    auto step = Share(new HookedStep("step", 2, threads));
    root.AddSequence(step);
    root.Cancel();
    EXPECT_TRUE(root.RunAll());
    EXPECT_EQ(2u, step->runs);
}

}  // namespace
