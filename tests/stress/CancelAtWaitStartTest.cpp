// Hunts the lost wake-up at the start of a wait: a Cancel from a control thread that lands
// just before a step begins to wait (while it holds its mutex and computes the deadline)
// must still end that wait at once. The Cancel comes at random moments from just after
// Begin to well inside the wait, log-uniformly spread so that many land before the wait
// has begun. A lost wake-up shows as a run that lasts the whole 2 s wait.
// Bounded: a fixed number of runs of each kind, stopped at the first failure.
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceNull.h>
#include <korvane-seq/SequenceTempo.h>
#include <korvane-seq/SequenceTimeGrid.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "LogCapture.h"

namespace {

const int runsPerKind = 300;
const long long allowedMs = 100;  // from the Cancel call to the end of the run
const long long fullWaitMs = 2000;

long long SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SpinFor(long long nanoseconds) {
    const long long until = SteadyNanoseconds() + nanoseconds;
    while (SteadyNanoseconds() < until) {
    }
}

// Tells whether the run thread holds the step's mutex: between taking it and the wait.
template <class Step>
class Probed : public Step {
public:
    using Step::Step;
    bool MutexHeld() {
        if (!this->mutex.try_lock()) {
            return true;
        }
        this->mutex.unlock();
        return false;
    }
};

struct Kind {
    const char* name;
    const char* what;
    // Builds a begun step and returns how to run it, cancel it and probe it.
    std::function<void(std::function<bool()>& run, std::function<void()>& cancel,
                       std::function<bool()>& mutexHeld, boost::shared_ptr<SequenceBase>& keep)>
        make;
};

void CancelAroundWaitStart(const Kind& kind, unsigned seed) {
    LogCapture log(true);
    std::mt19937 random(seed);
    // From 0.1 microseconds to 2 milliseconds after Begin, log-uniform.
    std::uniform_real_distribution<double> logDelay(std::log(100.0), std::log(2000000.0));
    int whileHeld = 0;
    long long worstMs = 0;
    for (int run = 0; run < runsPerKind; ++run) {
        std::function<bool()> runStep;
        std::function<void()> cancel;
        std::function<bool()> mutexHeld;
        boost::shared_ptr<SequenceBase> step;
        kind.make(runStep, cancel, mutexHeld, step);
        const long long delay = static_cast<long long>(std::exp(logDelay(random)));

        std::atomic<bool> begun(false);
        std::atomic<long long> endedAt(0);
        bool returned = false;
        bool canceled = false;
        std::string what;
        const long long startedAt = SteadyNanoseconds();
        std::thread runThread([&] {
            begun = true;
            try {
                runStep();
                returned = true;
            } catch (const SequenceException& error) {
                canceled = error.GetError() == ErrorSequence::ERROR_CANCELED;
                what = error.what();
            }
            endedAt = SteadyNanoseconds();
        });
        while (!begun) {
        }
        SpinFor(delay);
        if (mutexHeld()) {
            ++whileHeld;
        }
        const long long canceledAt = SteadyNanoseconds();
        cancel();
        runThread.join();

        const long long afterCancelMs = (endedAt - canceledAt) / 1000000;
        worstMs = std::max(worstMs, afterCancelMs);
        SCOPED_TRACE(::testing::Message()
                     << kind.name << " run " << run << ", Cancel " << delay << " ns after Begin");
        EXPECT_FALSE(returned) << "the wait ran to its end";
        EXPECT_TRUE(canceled);
        EXPECT_EQ(kind.what, what);
        EXPECT_LE(afterCancelMs, allowedMs);
        EXPECT_LT((endedAt - startedAt) / 1000000, fullWaitMs);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    std::printf(
        "%s: %d runs, %d cancels while the step held its mutex before waiting, worst %lld "
        "ms from Cancel to the end of the run\n",
        kind.name, runsPerKind, whileHeld, worstMs);
}

TEST(CancelAtWaitStart, ATempoEndsAtOnce) {
    const Kind kind = {"SequenceTempo", ".\\SequenceTempo(48): sequence canceled",
                       [](std::function<bool()>& run, std::function<void()>& cancel,
                          std::function<bool()>& mutexHeld, boost::shared_ptr<SequenceBase>& keep) {
                           auto step = boost::make_shared<Probed<SequenceTempo> >(1, 2);
                           step->Begin();
                           run = [step] { return step->RunOne(); };
                           cancel = [step] { step->Cancel(); };
                           mutexHeld = [step] { return step->MutexHeld(); };
                           keep = step;
                       }};
    CancelAroundWaitStart(kind, 20261222);
}

TEST(CancelAtWaitStart, AGridSlotEndsAtOnce) {
    const Kind kind = {"SequenceTimeGrid", ".\\SequenceTimeGrid(175): sequence canceled",
                       [](std::function<bool()>& run, std::function<void()>& cancel,
                          std::function<bool()>& mutexHeld, boost::shared_ptr<SequenceBase>& keep) {
                           auto grid =
                               boost::make_shared<Probed<SequenceTimeGrid> >(1, false, false);
                           grid->AddTimeGrid(2000);
                           grid->AddSequence(boost::make_shared<SequenceNull>(1));
                           grid->Begin();
                           run = [grid] { return grid->RunAll(); };
                           cancel = [grid] { grid->Cancel(); };
                           mutexHeld = [grid] { return grid->MutexHeld(); };
                           keep = grid;
                       }};
    CancelAroundWaitStart(kind, 1222);
}

}  // namespace
