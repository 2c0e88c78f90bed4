// Pause and Continue: no leaf step begins while a step above it is paused, the waits keep
// their place (a tempo, the dose list's wait and its time-out), the time grid shifts its
// slots and preparations, and a Cancel or Reset during a pause does what it always does.
#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceDummy.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceListAll.h>
#include <korvane-seq/SequenceListForGrid.h>
#include <korvane-seq/SequenceTempo.h>
#include <korvane-seq/SequenceTimeGrid.h>
#include <korvane-seq/SequenceXRay.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RaisedCode.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

long long MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<Milliseconds>(to - from).count();
}

long long NanosecondsBetween(const boost::xtime& from, const boost::xtime& to) {
    return (static_cast<long long>(to.sec) - from.sec) * 1000000000LL + (to.nsec - from.nsec);
}

boost::xtime UtcNow() {
    boost::xtime now;
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

// The moments the leaf steps began, written on the run thread (or a worker) and read by
// the test thread under the same lock.
class Moments {
public:
    void Add() {
        const std::lock_guard<std::mutex> lock(mutex);
        moments.push_back(Clock::now());
    }
    std::vector<Clock::time_point> Get() {
        const std::lock_guard<std::mutex> lock(mutex);
        return moments;
    }
    size_t Count() { return Get().size(); }

private:
    std::mutex mutex;
    std::vector<Clock::time_point> moments;
};

// A run of `root` on its own thread; the result: 1 for true, 0 for false, else the code
// raised.
std::future<int> RunAsync(SequenceList& root) {
    return std::async(std::launch::async, [&root] {
        bool result = false;
        const int code = CodeOf([&] { result = root.RunAll(); });
        return code == -1 ? (result ? 1 : 0) : code;
    });
}

bool EndsWithin(std::future<int>& run, long long milliseconds) {
    return run.wait_for(Milliseconds(milliseconds)) == std::future_status::ready;
}

boost::shared_ptr<SequenceDummy> Leaf(unsigned length, Moments& moments,
                                      std::function<void()> also = {}) {
    return boost::make_shared<SequenceDummy>(length, [&moments, also] {
        moments.Add();
        if (also) {
            also();
        }
    });
}

TEST(SequencePauseTest, TheGridShiftsItsSlotsAndPreparationsByThePause) {
    const unsigned slots = 5;
    std::mutex mutex;
    std::vector<boost::xtime> gridTimes;
    std::vector<boost::xtime> frames;
    std::vector<boost::xtime> preparations;
    std::promise<void> secondFrame;
    auto grid = boost::make_shared<SequenceTimeGrid>(0, false, false);
    for (unsigned i = 0; i < slots; ++i) {
        grid->AddTimeGrid(200);
    }
    grid->SetSlotObserver([&](const boost::xtime& gridTime, const boost::xtime&) {
        const std::lock_guard<std::mutex> lock(mutex);
        gridTimes.push_back(gridTime);
    });
    auto xray = boost::make_shared<SequenceXRay>(
        1, 4, 1,
        [&](boost::shared_ptr<ImageAcquisition<unsigned short> >&) {
            const std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(UtcNow());
            if (frames.size() == 2) {
                secondFrame.set_value();
            }
        },
        [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            preparations.push_back(UtcNow());
        },
        100);
    grid->AddSequence(xray);
    SequenceList root(1, false);
    root.AddSequence(grid);

    std::future<int> run = RunAsync(root);
    secondFrame.get_future().wait();
    grid->Pause();
    const boost::xtime pausedAt = UtcNow();
    std::this_thread::sleep_for(Milliseconds(1000));
    size_t framesInPause = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        framesInPause = frames.size();
    }
    const boost::xtime continuedAt = UtcNow();
    grid->Continue();
    ASSERT_TRUE(EndsWithin(run, 10000));
    EXPECT_EQ(1, run.get());
    EXPECT_EQ(2u, framesInPause);  // no frame while paused

    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(slots, gridTimes.size());
    ASSERT_EQ(slots, frames.size());
    const long long ms = 1000000;
    // The third slot comes the interval plus the whole pause after the second; the spacing
    // of the others is kept.
    EXPECT_GE(NanosecondsBetween(gridTimes[1], gridTimes[2]), 1200 * ms);
    EXPECT_LT(NanosecondsBetween(gridTimes[1], gridTimes[2]), 1700 * ms);
    EXPECT_GE(NanosecondsBetween(continuedAt, frames[2]), 0);
    for (unsigned i = 3; i < slots; ++i) {
        EXPECT_EQ(200 * ms, NanosecondsBetween(gridTimes[i - 1], gridTimes[i])) << i;
    }
    for (unsigned i = 0; i < slots; ++i) {
        EXPECT_GE(NanosecondsBetween(gridTimes[i], frames[i]), 0) << i;
    }
    // One preparation per slot that really came, about 100 ms before it; none in the
    // pause, so none before the slot that was shifted.
    ASSERT_EQ(slots, preparations.size());
    for (unsigned i = 0; i < slots; ++i) {
        const long long lead = NanosecondsBetween(preparations[i], gridTimes[i]);
        EXPECT_LE(lead, 100 * ms) << i;
        EXPECT_GT(lead, 40 * ms) << i;
        const bool inPause = NanosecondsBetween(pausedAt, preparations[i]) > 0 &&
                             NanosecondsBetween(preparations[i], continuedAt) > 0;
        EXPECT_FALSE(inPause) << i;
    }
    EXPECT_EQ(slots * 200u, grid->GetElapsedTime());  // paused time is not elapsed time
    EXPECT_GE(grid->GetPausedTime(), 1000u);
}

TEST(SequencePauseTest, ATempoWaitsOnlyItsRemainingTimeAfterContinue) {
    SequenceList root(1, false);
    auto tempo = boost::make_shared<SequenceTempo>(1, 1);
    root.AddSequence(tempo);
    const Clock::time_point start = Clock::now();
    std::future<int> run = RunAsync(root);
    std::this_thread::sleep_for(Milliseconds(300));
    root.Pause();
    std::this_thread::sleep_for(Milliseconds(1000));
    root.Continue();
    ASSERT_TRUE(EndsWithin(run, 5000));
    EXPECT_EQ(1, run.get());
    const long long took = MillisecondsBetween(start, Clock::now());
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 3500);
    EXPECT_EQ(1000u, tempo->GetElapsedTime());
    EXPECT_GE(root.GetPausedTime(), 1000u);
    EXPECT_EQ(0u, tempo->GetPausedTime());  // only the step paused counts its time
}

TEST(SequencePauseTest, TheDoseTimeOutStandsStillWhilePaused) {
    Moments leaves;
    std::promise<void> announced;
    SequenceList root(1, false);
    auto dose = boost::make_shared<SequenceDose>([&](float) { announced.set_value(); }, false);
    dose->AddDose(1.0f);
    dose->AddSequence(Leaf(1, leaves));
    root.AddSequence(dose);
    std::future<int> run = RunAsync(root);
    announced.get_future().wait();
    std::this_thread::sleep_for(Milliseconds(200));
    const unsigned before = dose->GetTimeoutLeft();
    EXPECT_LE(before, 119800u);
    root.Pause();
    std::this_thread::sleep_for(Milliseconds(100));
    const unsigned held = dose->GetTimeoutLeft();
    dose->Resume();  // kept for after the pause: no leaf begins meanwhile
    std::this_thread::sleep_for(Milliseconds(1400));
    const unsigned stillHeld = dose->GetTimeoutLeft();
    EXPECT_EQ(0u, leaves.Count());
    // The time left stands still in the pause: 1.5 s of it would bring it to ~118.3 s.
    EXPECT_LE(held, before);
    EXPECT_GE(held, before - 150);
    EXPECT_EQ(held, stillHeld);
    root.Continue();
    ASSERT_TRUE(EndsWithin(run, 5000));
    EXPECT_EQ(1, run.get());
    EXPECT_EQ(1u, leaves.Count());
    EXPECT_EQ(120000u, dose->GetTimeoutLeft());  // outside a wait
}

// Where the run thread is held when the Cancel comes.
struct CancelCase {
    const char* name;
    std::function<void(SequenceList& root, Moments& leaves)> build;
};

TEST(SequencePauseTest, ACancelDuringAPauseEndsTheRunAtOnce) {
    const std::vector<CancelCase> cases = {
        {"before a leaf",
         [](SequenceList& root, Moments& leaves) {
             auto inner = boost::make_shared<SequenceList>(1, false);
             inner->AddSequence(Leaf(3, leaves));
             root.AddSequence(inner);
         }},
        {"in a tempo", [](SequenceList& root,
                          Moments&) { root.AddSequence(boost::make_shared<SequenceTempo>(1, 2)); }},
        {"in a slot wait",
         [](SequenceList& root, Moments& leaves) {
             auto grid = boost::make_shared<SequenceTimeGrid>(0, false, false);
             grid->AddTimeGrid(500);
             grid->AddTimeGrid(500);
             grid->AddSequence(Leaf(1, leaves));
             root.AddSequence(grid);
         }},
        {"in the wait for Resume",
         [](SequenceList& root, Moments& leaves) {
             auto dose = boost::make_shared<SequenceDose>([](float) {}, false);
             dose->AddDose(1.0f);
             dose->AddSequence(Leaf(1, leaves));
             root.AddSequence(dose);
         }},
    };
    for (const CancelCase& each : cases) {
        SCOPED_TRACE(each.name);
        Moments leaves;
        SequenceList root(1, false);
        each.build(root, leaves);
        root.Pause();
        std::future<int> run = RunAsync(root);
        std::this_thread::sleep_for(Milliseconds(100));
        const size_t before = leaves.Count();
        const Clock::time_point canceled = Clock::now();
        root.Cancel();
        ASSERT_TRUE(EndsWithin(run, 2000));
        EXPECT_LT(MillisecondsBetween(canceled, Clock::now()), 1000);
        EXPECT_EQ(ErrorSequence::ERROR_CANCELED, run.get());
        EXPECT_EQ(before, leaves.Count());
        EXPECT_EQ(0u, before);
        root.Continue();
    }
}

// A restartable composite that runs its passes in a loop of its own, the run thread held
// inside it: the root's Cancel, passed down, restarts the composite, but the root is not
// restartable, so the run still ends at once.
struct HeldInsideCase {
    const char* name;
    std::function<boost::shared_ptr<SequenceList>(SequenceDose*&)> make;
};

TEST(SequencePauseTest, ACancelOfTheRootEndsAHoldInsideARestartableComposite) {
    const std::vector<HeldInsideCase> cases = {
        {"counted list",
         [](SequenceDose*&) { return boost::make_shared<SequenceListAll>(1, true); }},
        {"list for a grid",
         [](SequenceDose*&) { return boost::make_shared<SequenceListForGrid>(1, true); }},
        {"time grid",
         [](SequenceDose*&) {
             auto grid = boost::make_shared<SequenceTimeGrid>(0, false, true);
             grid->AddTimeGrid(20);
             grid->AddTimeGrid(20);
             grid->AddTimeGrid(20);
             return grid;
         }},
        {"dose list",
         [](SequenceDose*& dose) {
             // The host reaches each dose at once.
             auto list = boost::make_shared<SequenceDose>([&dose](float) { dose->Resume(); }, true);
             list->AddDose(1.0f);
             dose = list.get();
             return list;
         }},
    };
    for (const HeldInsideCase& each : cases) {
        SCOPED_TRACE(each.name);
        Moments leaves;
        SequenceList root(1, false);
        SequenceDose* dose = nullptr;
        const boost::shared_ptr<SequenceList> composite = each.make(dose);
        composite->AddSequence(Leaf(3, leaves, [&] {
            if (leaves.Count() == 1) {
                root.Pause();  // from the run thread, inside the first step
            }
        }));
        root.AddSequence(composite);
        std::future<int> run = RunAsync(root);
        std::this_thread::sleep_for(Milliseconds(150));
        EXPECT_EQ(1u, leaves.Count());
        const Clock::time_point canceled = Clock::now();
        root.Cancel();
        const bool ended = EndsWithin(run, 2000);
        const long long took = MillisecondsBetween(canceled, Clock::now());
        root.Continue();  // frees a run that the Cancel left held
        EXPECT_TRUE(ended);
        ASSERT_TRUE(EndsWithin(run, 2000));
        EXPECT_LT(took, 1000);
        EXPECT_EQ(ErrorSequence::ERROR_CANCELED, run.get());
        EXPECT_EQ(1u, leaves.Count());
    }
}

TEST(SequencePauseTest, AResetDuringAPauseRestartsTheListAndTheRunStaysHeld) {
    Moments leaves;
    SequenceList root(1, true);
    auto step = Leaf(3, leaves, [&] {
        if (leaves.Count() == 2) {
            root.Pause();  // from the run thread, inside the second step
        }
    });
    root.AddSequence(step);
    std::future<int> run = RunAsync(root);
    std::this_thread::sleep_for(Milliseconds(200));
    EXPECT_EQ(2u, leaves.Count());
    EXPECT_EQ(2u, step->GetCurrent());  // held before the third repetition
    root.Reset();
    std::this_thread::sleep_for(Milliseconds(200));
    EXPECT_EQ(2u, leaves.Count());      // still held
    EXPECT_EQ(0u, step->GetCurrent());  // but restarted: repetition 0 runs next
    EXPECT_FALSE(EndsWithin(run, 0));
    root.Continue();
    ASSERT_TRUE(EndsWithin(run, 2000));
    EXPECT_EQ(1, run.get());
    EXPECT_EQ(5u, leaves.Count());  // two, then the three of the restarted repetition
}

TEST(SequencePauseTest, ARestartableListAnswersACancelInAPauseByRestartingAndStaysHeld) {
    Moments leaves;
    SequenceList root(1, false);
    auto counted = boost::make_shared<SequenceListAll>(1, true);
    auto step = Leaf(3, leaves, [&] {
        if (leaves.Count() == 1) {
            counted->Pause();
        }
    });
    counted->AddSequence(step);
    root.AddSequence(counted);
    std::future<int> run = RunAsync(root);
    std::this_thread::sleep_for(Milliseconds(150));
    counted->Cancel();
    std::this_thread::sleep_for(Milliseconds(150));
    EXPECT_EQ(1u, leaves.Count());
    EXPECT_EQ(0u, step->GetCurrent());  // the repetition starts again, still held
    EXPECT_FALSE(EndsWithin(run, 0));
    counted->Continue();
    ASSERT_TRUE(EndsWithin(run, 2000));
    EXPECT_EQ(1, run.get());
    EXPECT_EQ(4u, leaves.Count());
}

// A pause of the leaf under a grid holds the run after the leaf's slot came; the slots
// after it move by the time held, so they keep their spacing.
TEST(SequencePauseTest, AHoldBeforeALeafInsideAGridShiftsTheLaterSlots) {
    Moments leaves;
    std::mutex mutex;
    std::vector<boost::xtime> gridTimes;
    SequenceList root(1, false);
    auto grid = boost::make_shared<SequenceTimeGrid>(0, false, false);
    for (unsigned i = 0; i < 3; ++i) {
        grid->AddTimeGrid(100);
    }
    grid->SetSlotObserver([&](const boost::xtime& gridTime, const boost::xtime&) {
        const std::lock_guard<std::mutex> lock(mutex);
        gridTimes.push_back(gridTime);
    });
    boost::shared_ptr<SequenceDummy> step;
    step = Leaf(1, leaves, [&] {
        if (leaves.Count() == 1) {
            step->Pause();  // the next pass's step is held after its slot
        }
    });
    grid->AddSequence(step);
    root.AddSequence(grid);
    std::future<int> run = RunAsync(root);
    std::this_thread::sleep_for(Milliseconds(600));
    EXPECT_EQ(1u, leaves.Count());
    const Clock::time_point continued = Clock::now();
    const boost::xtime continuedUtc = UtcNow();
    step->Continue();
    ASSERT_TRUE(EndsWithin(run, 3000));
    EXPECT_EQ(1, run.get());
    const std::vector<Clock::time_point> moments = leaves.Get();
    ASSERT_EQ(3u, moments.size());
    EXPECT_GE(MillisecondsBetween(continued, moments[1]), 0);
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(3u, gridTimes.size());
    // The third slot is its interval after the held step, less the second slot's
    // lateness (well under 10 ms), not at once.
    EXPECT_GE(NanosecondsBetween(continuedUtc, gridTimes[2]), 90 * 1000000LL);
    EXPECT_LT(NanosecondsBetween(continuedUtc, gridTimes[2]), 400 * 1000000LL);
}

TEST(SequencePauseTest, APauseMadeBetweenRunsHoldsTheNextRunsFirstLeaf) {
    Moments leaves;
    SequenceList root(1, false);
    auto inner = boost::make_shared<SequenceList>(1, false);
    inner->AddSequence(Leaf(2, leaves));
    root.AddSequence(inner);
    inner->Pause();
    std::future<int> run = RunAsync(root);  // Begin does not clear the pause
    std::this_thread::sleep_for(Milliseconds(300));
    EXPECT_EQ(0u, leaves.Count());
    EXPECT_TRUE(inner->IsPaused());
    const Clock::time_point continued = Clock::now();
    inner->Continue();
    ASSERT_TRUE(EndsWithin(run, 2000));
    EXPECT_EQ(1, run.get());
    const std::vector<Clock::time_point> moments = leaves.Get();
    ASSERT_EQ(2u, moments.size());
    EXPECT_GE(MillisecondsBetween(continued, moments[0]), 0);
    EXPECT_FALSE(inner->IsPaused());
    EXPECT_GE(inner->GetPausedTime(), 300u);
}

// A hold above a grid that has begun but not yet run (its parent holds before the grid's
// step, here by a pause made before the run) shifts the grid's slots too: they count from
// the grid's Begin, and must not come in a burst after Continue.
TEST(SequencePauseTest, AHoldBeforeAGridsStepShiftsItsSlots) {
    Moments leaves;
    SequenceList root(1, false);
    auto grid = boost::make_shared<SequenceTimeGrid>(0, false, true);  // immediate start
    for (unsigned i = 0; i < 3; ++i) {
        grid->AddTimeGrid(200);
    }
    grid->AddSequence(Leaf(1, leaves));
    auto inner = boost::make_shared<SequenceList>(1, false);
    inner->AddSequence(grid);
    root.AddSequence(inner);
    root.Pause();
    std::future<int> run = RunAsync(root);
    std::this_thread::sleep_for(Milliseconds(500));
    root.Continue();
    ASSERT_TRUE(EndsWithin(run, 5000));
    EXPECT_EQ(1, run.get());
    const std::vector<Clock::time_point> moments = leaves.Get();
    ASSERT_EQ(3u, moments.size());
    for (size_t i = 1; i < moments.size(); ++i) {
        EXPECT_GE(MillisecondsBetween(moments[i - 1], moments[i]), 195) << "slot " << i;
    }
}

TEST(SequencePauseTest, PauseTwiceCountsOnceAndContinueWithoutPauseDoesNothing) {
    Moments leaves;
    SequenceList root(1, false);
    root.AddSequence(Leaf(1, leaves));
    root.Continue();
    EXPECT_FALSE(root.IsPaused());
    EXPECT_EQ(0u, root.GetPausedTime());
    root.Pause();
    root.Pause();
    EXPECT_TRUE(root.IsPaused());
    root.Continue();  // one Continue ends both
    EXPECT_FALSE(root.IsPaused());
    root.Continue();
    std::future<int> run = RunAsync(root);
    ASSERT_TRUE(EndsWithin(run, 2000));  // nothing left in force holds it
    EXPECT_EQ(1, run.get());
    EXPECT_EQ(1u, leaves.Count());
}

// Three control threads at once over runs of one tree: one pauses and continues the root,
// one resets the restartable inner list, one cancels now and then. No leaf begins in a
// pause after Pause has returned (but the one whose start was decided before), and every
// run ends once the pause is over.
TEST(SequencePauseTest, PauseContinueCancelAndResetFromThreeThreads) {
    SequenceList root(4, false);
    auto inner = boost::make_shared<SequenceList>(2, true);
    std::atomic<unsigned> pauseReturned(0);  // the pause epoch whose Pause has returned
    std::atomic<unsigned> continuing(0);     // the epoch whose Continue is under way
    std::atomic<unsigned> lastCounted(0);
    std::atomic<unsigned> leavesInThatPause(0);
    std::atomic<unsigned> tooMany(0);
    std::atomic<unsigned> leaves(0);
    inner->AddSequence(boost::make_shared<SequenceDummy>(3, [&] {
        ++leaves;
        const unsigned epoch = pauseReturned.load();
        if (epoch != 0 && continuing.load() != epoch) {
            if (lastCounted.exchange(epoch) != epoch) {
                leavesInThatPause = 0;
            }
            if (++leavesInThatPause > 1) {
                ++tooMany;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
    root.AddSequence(inner);

    std::atomic<bool> running(true);
    std::thread pauser([&] {
        unsigned epoch = 0;
        while (running) {
            root.Pause();
            pauseReturned = ++epoch;
            std::this_thread::sleep_for(std::chrono::microseconds(300 + epoch % 700));
            continuing = epoch;
            root.Continue();
            std::this_thread::sleep_for(std::chrono::microseconds(100 + epoch % 300));
        }
    });
    std::thread resetter([&] {
        while (running) {
            inner->Reset();
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    });
    std::thread canceller([&] {
        unsigned round = 0;
        while (running) {
            if (++round % 5 == 0) {
                root.Cancel();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const Clock::time_point until = Clock::now() + Milliseconds(1500);
    unsigned runs = 0;
    unsigned hung = 0;
    while (Clock::now() < until) {
        std::future<int> run = RunAsync(root);
        if (!EndsWithin(run, 5000)) {
            ++hung;
            break;
        }
        const int result = run.get();
        EXPECT_TRUE(result == 1 || result == ErrorSequence::ERROR_CANCELED) << result;
        ++runs;
    }
    running = false;
    pauser.join();
    resetter.join();
    canceller.join();
    EXPECT_EQ(0u, hung);
    EXPECT_EQ(0u, tooMany.load());
    EXPECT_GT(runs, 0u);
    EXPECT_GT(leaves.load(), 0u);
    EXPECT_FALSE(root.IsPaused());
}

}  // namespace
