// Hunts data races and lost state between the run thread walking a restartable nested
// list and a control thread that cancels, resets, resumes and queries it without pause.
// Bounded: a fixed number of runs, each ended by the control thread falling silent.
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "LogCapture.h"

namespace {

// A leaf that counts its steps and yields, so the control thread meets it inside RunOne.
class YieldingStep : public SequenceNull {
public:
    explicit YieldingStep(unsigned length) : SequenceNull(length) {}
    bool RunOne() override {
        ++nbSteps;
        std::this_thread::yield();
        return true;
    }
};

boost::shared_ptr<SequenceBase> Leaf(unsigned length) {
    return boost::shared_ptr<SequenceBase>(new YieldingStep(length));
}

boost::shared_ptr<SequenceList> BuildTree(bool innermostRestartable) {
    boost::shared_ptr<SequenceList> innermost(new SequenceList(2, innermostRestartable));
    innermost->AddSequence(Leaf(2));
    boost::shared_ptr<SequenceList> inner(new SequenceList(2, true));
    inner->AddSequence(Leaf(3));
    inner->AddSequence(innermost);
    inner->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(0)));
    boost::shared_ptr<SequenceList> root(new SequenceList(20, true));
    root->AddSequence(Leaf(2));
    root->AddSequence(inner);
    return root;
}

// Resets are rarer than cancels, so that some cancels reach the run before a reset
// clears them.
int Operation(unsigned draw) {
    const unsigned slot = draw % 16;
    if (slot < 3) return 0;   // Cancel
    if (slot < 4) return 1;   // Reset
    if (slot < 6) return 2;   // Resume
    if (slot < 10) return 3;  // the summing queries
    return 4;                 // the others
}

TEST(ListControlStress, ControlThreadHammersARunningRestartableTree) {
    LogCapture log(true);
    const int runs = 200;
    std::mt19937 random(12345);
    int finished = 0;
    int canceled = 0;
    for (int run = 0; run < runs; ++run) {
        auto root = BuildTree(run % 2 == 0);
        std::atomic<bool> quiet(false);
        std::atomic<bool> started(false);
        std::atomic<bool> ended(false);
        const unsigned seed = random();
        std::thread control([&, seed] {
            std::mt19937 local(seed);
            unsigned sink = 0;
            started = true;
            while (!ended) {
                switch (quiet ? 4 : Operation(local())) {
                    case 0:
                        root->Cancel();
                        break;
                    case 1:
                        root->Reset();
                        break;
                    case 2:
                        root->Resume();
                        break;
                    case 3:
                        sink += root->GetSpendTime() + root->GetNbSteps() + root->GetElapsedTime();
                        break;
                    default:
                        sink += root->GetCurrent() + root->GetTotalLength() + root->GetTotalTime() +
                                (root->IsStopped() ? 1 : 0) + (root->Wait(false) ? 1 : 0);
                        EXPECT_LE(root->GetCurrent(), root->GetLength());
                        break;
                }
            }
            EXPECT_GE(sink, 0u);
        });
        // The control thread falls silent after a while so that every run can end.
        std::thread quieter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            quiet = true;
        });
        while (!started) {
            std::this_thread::yield();
        }
        try {
            // Every leaf returns true: a false could only be a cancel lost on the way.
            EXPECT_TRUE(root->RunAll());
            ++finished;
        } catch (const SequenceException& error) {
            EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
            ++canceled;
        }
        ended = true;
        control.join();
        quieter.join();
        EXPECT_LE(root->GetCurrent(), root->GetLength());
    }
    EXPECT_EQ(runs, finished + canceled);
    std::printf("list control stress: %d runs, %d finished, %d canceled\n", runs, finished,
                canceled);
}

}  // namespace
