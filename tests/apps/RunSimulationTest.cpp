// SPDX-License-Identifier: MIT
// The simulated panel and generator of korvane-seq-run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>

#include <korvane-seq/SequenceNull.h>

#include "Simulation.h"

namespace korvane_run {
namespace {

// Checks a simulated x-ray panel and dose generator against what their descriptions promise. The
// panel tests build pixels from a seed and compare frames with the truth kept beside them: a pixel
// should read its offset plus gain times dose, with noise around that. The generator tests make a
// request, then expect a settling wait, a callback with the request's number and Resume calls on
// the target that go on until a progress counter moves. Waits for a Resume have a time limit, so a
// silent generator fails the test without hanging it.
TEST(RunSimulation, SamePanelFromTheSameSeed) {
    PanelDescription panel;
    const PanelTruth a = MakePanelTruth(panel, 20, 10, 5);
    const PanelTruth b = MakePanelTruth(panel, 20, 10, 5);
    const PanelTruth c = MakePanelTruth(panel, 20, 10, 6);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.defect, b.defect);
    EXPECT_NE(a.offset, c.offset);
}

TEST(RunSimulation, PlantsTheDefectsAtDistinctPixels) {
    PanelDescription panel;
    panel.deadPixels = 5;
    panel.hotPixels = 7;
    const PanelTruth truth = MakePanelTruth(panel, 16, 16, 3);
    unsigned dead = 0, hot = 0;
    for (std::size_t i = 0; i < truth.defect.size(); ++i) {
        if (truth.defect[i] == DefectDead) {
            ++dead;
            EXPECT_FLOAT_EQ(truth.gain[i], float(panel.sensitivity * panel.deadGain));
        }
        if (truth.defect[i] == DefectHot) {
            ++hot;
            // Half the hot offset leaves room for the normal spread of offsets between pixels.
            EXPECT_GT(truth.offset[i], panel.offset + panel.hotOffset / 2);
        }
    }
    // Exact counts show that the 12 defects share no pixel: a second one on the same pixel would
    // replace the first one's flag and leave a count short.
    EXPECT_EQ(dead, 5u);
    EXPECT_EQ(hot, 7u);
}

// Frame statistics over the panel: the mean and the noise of (frame - truth offset).
TEST(RunSimulation, FramesCarryOffsetGainAndNoise) {
    PanelDescription panel;
    panel.deadPixels = panel.hotPixels = 0;
    SimulatedDetector detector(panel, 64, 64, 9);
    const PanelTruth& truth = detector.Truth();
    const std::size_t n = truth.offset.size();
    std::vector<std::uint16_t> frame(n);
    for (float dose : {0.0f, 1.0f, 40.0f}) {
        SCOPED_TRACE(dose);
        if (dose > 0) {
            detector.XRayFrame(frame.data(), dose);
        } else {
            detector.DarkFrame(frame.data());
        }
        double mean = 0, variance = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double residual = frame[i] - truth.offset[i] - truth.gain[i] * dose;
            mean += residual;
            variance += residual * residual;
        }
        mean /= double(n);
        variance /= double(n);
        // Variances add: read noise squared, shot noise equal to the mean signal, and 1/12 for
        // rounding to whole counts. With read noise 3 and sensitivity 50, dose 1 gives 9 + 50 +
        // 0.08 = 59.08, so the mean over 4096 pixels may be off by 0.60.
        const double expected =
            panel.readNoise * panel.readNoise + panel.sensitivity * dose + 1.0 / 12;
        EXPECT_NEAR(mean, 0.0, 5 * std::sqrt(expected / double(n)));  // five sigma
        EXPECT_NEAR(variance, expected, expected * 0.1);
    }
}

TEST(RunSimulation, FramesSaturateInsteadOfWrapping) {
    PanelDescription panel;
    panel.deadPixels = panel.hotPixels = 0;
    SimulatedDetector detector(panel, 4, 4, 1);
    std::vector<std::uint16_t> frame(16);
    // Wrapped to 16 bits, 250000 would read 53392, which looks like a plausible pixel.
    detector.XRayFrame(frame.data(), 5000);  // 250000 counts expected
    for (auto v : frame) EXPECT_EQ(v, 65535);
}

// A step that counts Resume calls, for the generator.
class ResumeCounter : public SequenceNull {
public:
    ResumeCounter() : SequenceNull(1) {}
    void Resume() override {
        ++resumes;
        // A promise takes one value; setting it again on a repeated Resume would throw.
        if (resumes == 1) first.set_value(std::chrono::steady_clock::now());
    }
    std::atomic<int> resumes{0};
    std::promise<std::chrono::steady_clock::time_point> first;
};

TEST(RunSimulation, GeneratorSettlesThenResumesAndDeliversTheDose) {
    GeneratorDescription description;
    description.settleTime = 60;
    std::atomic<unsigned long> progress{0};
    std::atomic<int> readyFor{-1};
    SimulatedGenerator generator(
        description, [&] { return progress.load(); },
        [&](std::size_t request) { readyFor = static_cast<int>(request); });
    EXPECT_FLOAT_EQ(generator.Dose(), description.dose);

    ResumeCounter target;
    auto resumed = target.first.get_future();
    // Taken before the request, so the measured span cannot come out shorter than the settling
    // time.
    const auto asked = std::chrono::steady_clock::now();
    generator.RequestDose(&target, 42.0f, 3);
    ASSERT_EQ(resumed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(resumed.get() - asked, std::chrono::milliseconds(60));  // never early
    EXPECT_FLOAT_EQ(generator.Dose(), 42.0f);
    // Read straight after the first Resume, so the callback has to come before it.
    EXPECT_EQ(readyFor.load(), 3);

    // Without progress the go-ahead is repeated; once the run moves on, it stops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (target.resumes < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(target.resumes.load(), 2);
    ++progress;
    // Lets a repeat already under way finish before the count is taken as final.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int settled = target.resumes;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(target.resumes.load(), settled);
}

TEST(RunSimulation, GeneratorStopsPromptlyWhileSettling) {
    GeneratorDescription description;
    description.settleTime = 10000;
    ResumeCounter target;
    const auto start = std::chrono::steady_clock::now();
    {
        // Leaving this scope destroys the generator during its 10 s settling wait; the destructor
        // has to break that wait off.
        SimulatedGenerator generator(description, nullptr, nullptr);
        generator.RequestDose(&target, 1.0f, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(target.resumes.load(), 0);
}

}  // namespace
}  // namespace korvane_run
