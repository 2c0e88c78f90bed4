// The dose list's wait for Resume, run out in real time: 120 seconds.
#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "RecordingStep.h"

namespace {

class TestDose : public SequenceDose {
public:
    using SequenceDose::SequenceDose;

    // RunAll holds the step mutex everywhere but in its wait, so once the dose was handed
    // to the host, taking the mutex returns only when the run waits.
    void AwaitWaiting() { boost::mutex::scoped_lock lock(mutex); }
    void WakeSpuriously() { condition.notify_all(); }
};

TEST(SequenceDoseTimeoutTest, NoResumeWithin120SecondsEndsTheRunWithCode4) {
    LogCapture log;
    RecordingStep::Trace trace;
    std::atomic<bool> handed(false);
    TestDose dose([&handed](float) { handed = true; }, false);
    dose.AddDose(2.5f);
    dose.AddSequence(boost::shared_ptr<SequenceBase>(new RecordingStep("A", 1, trace)));

    // A wake-up that is neither a Resume nor a Cancel neither ends the wait early nor
    // changes how it ends.
    std::thread waker([&] {
        while (!handed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        dose.AwaitWaiting();
        dose.WakeSpuriously();
    });

    const auto start = std::chrono::steady_clock::now();
    try {
        dose.RunAll();
        ADD_FAILURE() << "no exception";
    } catch (const SequenceException& error) {
        EXPECT_STREQ(".\\SequenceDose(99): sequence dose time out", error.what());
        EXPECT_EQ(ErrorSequence::ERROR_DOSE_TIMEOUT, error.GetError());
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    waker.join();

    EXPECT_GE(waited.count(), 120000);
    EXPECT_LT(waited.count(), 122000);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(0u, dose.GetCurrent());
    EXPECT_EQ(2.5f, dose.GetCurrentDose());
    const auto texts = log.Texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("[E] .\\SequenceDose(99): sequence dose time out\n", texts[1]);
}

}  // namespace
