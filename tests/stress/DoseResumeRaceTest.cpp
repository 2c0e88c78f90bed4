// Hunts a data race under ThreadSanitizer: a dose list ends its wait for Resume and reads
// whether it was resumed, while another thread's Resume (the host resuming late, or a
// control thread) sets the same flag. Each dose resumes itself from the callback, and a
// control thread resumes the list without pause.
#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceNull.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LogCapture.h"

namespace {

// The wait must read why it ended under the wake gate that guards `resumed`, which Resume
// writes under that gate.
TEST(DoseResumeRace, ResumeFromAnotherThreadWhileTheWaitEnds) {
    LogCapture log(true);
    boost::shared_ptr<SequenceDose*> self(new SequenceDose*(nullptr));
    boost::shared_ptr<SequenceDose> dose(
        new SequenceDose([self](float) { (*self)->Resume(); }, false));
    *self = dose.get();
    for (int i = 0; i < 500; ++i) {
        dose->AddDose(1.0f);
    }
    dose->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(1)));
    std::atomic<bool> ended(false);
    std::thread control([&] {
        while (!ended) {
            dose->Resume();
        }
    });
    const bool result = dose->RunAll();
    ended = true;
    control.join();
    EXPECT_TRUE(result);
}

}  // namespace
