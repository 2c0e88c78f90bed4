// SPDX-License-Identifier: MIT
#include "PauseFigures.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>

#include <korvane-seq/SequenceDummy.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>
#include <korvane-seq/SequenceTempo.h>
#include <korvane-seq/SequenceTimeGrid.h>

#include "BenchSupport.h"
#include "Pause.h"
#include "TimerSlackGuard.h"

namespace korvane_bench {
namespace {

// Notes when the run thread begins a hold: registered on the run thread as a grid is.
class HoldProbe final : public korvane::detail::PauseListener {
public:
    // Only the first hold is stamped: the exchange succeeds while heldAt is 0, and a later call
    // finds it set and leaves it. The 0 also tells PauseSample that no hold has begun.
    void HoldBegins() override {
        std::int64_t expected = 0;
        heldAt.compare_exchange_strong(expected, MonoNowNs());
    }
    void HoldEnds(korvane::detail::SteadyTime, korvane::detail::SteadyTime) override {}

    std::atomic<std::int64_t> heldAt{0};
};

boost::shared_ptr<SequenceList> Root(const boost::shared_ptr<SequenceBase>& child) {
    boost::shared_ptr<SequenceList> root(new SequenceList(1, false));
    root->AddSequence(child);
    return root;
}

// The run thread asleep in its wait, as it is in a wait of seconds.
void LetItSleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Times from just before Pause to the run thread's own stamp in HoldBegins. `waiting` must still
// be in its wait when LetItSleep returns.
double PauseSample(const boost::shared_ptr<SequenceBase>& waiting) {
    const boost::shared_ptr<SequenceList> root = Root(waiting);
    HoldProbe probe;
    std::thread run([&] {
        const korvane::detail::PauseListenerScope listening(probe);
        try {
            root->RunAll();
        } catch (const SequenceException&) {
            // The Cancel that ends the sample.
        }
    });
    LetItSleep();
    const std::int64_t paused = MonoNowNs();
    root->Pause();
    while (probe.heldAt.load() == 0) {
        std::this_thread::yield();
    }
    // Cancel comes while the run is held, so Continue lets go a run already cancelled; the other
    // way round, it could go back to a wait of seconds and delay the join.
    root->Cancel();
    root->Continue();
    run.join();
    return MicrosecondsBetween(paused, probe.heldAt.load());
}

double ContinueSample() {
    std::atomic<std::int64_t> started(0);
    const boost::shared_ptr<SequenceList> root =
        Root(boost::shared_ptr<SequenceBase>(new SequenceDummy(1, [&] { started = MonoNowNs(); })));
    // Paused before the thread exists, so the run meets the pause ahead of its leaf, whose
    // callback then stamps the start that Continue allowed.
    root->Pause();
    std::thread run([&] { root->RunAll(); });
    LetItSleep();
    const std::int64_t continued = MonoNowNs();
    root->Continue();
    run.join();
    return MicrosecondsBetween(continued, started.load());
}

double SlotAfterPauseSample() {
    boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, false, false));
    grid->AddTimeGrid(3);
    grid->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(1)));
    double lateness = -1;
    grid->SetSlotObserver([&](const boost::xtime& gridTime, const boost::xtime& start) {
        lateness = MicrosecondsBetween(XTimeToNs(gridTime), XTimeToNs(start));
    });
    const boost::shared_ptr<SequenceList> root = Root(grid);
    std::thread run([&] { root->RunAll(); });
    // The pause comes about 1 ms into the run and lasts about 1 ms, inside the 3 ms of the grid
    // interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    root->Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    root->Continue();
    run.join();
    // Still -1 if the observer was not called; a slot that started before its grid time would end
    // here too.
    if (lateness < 0) {
        throw std::runtime_error("the grid of the pause figure reached no slot");
    }
    return lateness;
}

double NotifyFloorSample() {
    boost::mutex mutex;
    boost::condition condition;
    bool woken = false;  // guarded by mutex
    std::int64_t returned = 0;
    std::thread waiter([&] {
        boost::mutex::scoped_lock lock(mutex);
        // The flag is tested under the mutex, so a notify that comes before the wait is not lost,
        // and a spurious wake-up goes back to waiting.
        while (!woken) {
            condition.wait(lock);
        }
        returned = MonoNowNs();
    });
    LetItSleep();
    // Read before the lock is taken, so the figure covers taking the mutex, setting the flag, the
    // notify and the waiter's wake-up with the mutex regained.
    const std::int64_t notified = MonoNowNs();
    {
        boost::mutex::scoped_lock lock(mutex);
        woken = true;
    }
    condition.notify_all();
    waiter.join();
    return MicrosecondsBetween(notified, returned);
}

double SlotFloorSample() {
    // Held across the sleep, so the default timer slack does not add to the lateness. The deadline
    // is 3 ms ahead; waking 60000 ns past it gives 60.
    const korvane::detail::TimerSlackGuard leastSlack;
    const std::int64_t deadline = RealNowNs() + 3000000;
    SleepUntilRealNs(deadline);
    return MicrosecondsBetween(deadline, RealNowNs());
}

}  // namespace

PauseSamples MeasurePause(unsigned count) {
    PauseSamples samples;
    for (unsigned sample = 0; sample < count; ++sample) {
        samples.notifyFloor.push_back(NotifyFloorSample());
        samples.pauseTempo.push_back(
            PauseSample(boost::shared_ptr<SequenceBase>(new SequenceTempo(1, 10))));
        // A fresh grid per sample, since PauseSample cancels the one it is given. Its 10000 ms
        // interval keeps the run waiting long after the 2 ms of LetItSleep.
        boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, false, false));
        grid->AddTimeGrid(10000);
        grid->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(1)));
        samples.pauseGrid.push_back(PauseSample(grid));
        samples.continueLeaf.push_back(ContinueSample());
        samples.slotFloor.push_back(SlotFloorSample());
        samples.slotAfterPause.push_back(SlotAfterPauseSample());
    }
    return samples;
}

}  // namespace korvane_bench
