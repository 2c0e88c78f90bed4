// SPDX-License-Identifier: MIT
// The simulated panel and generator of korvane-seq-run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>

#include <korvane-seq/SequenceNull.h>

#include <korvane-seq/describe/Simulation.h>

namespace korvane::describe {
namespace {

TEST(RunSimulation, SamePanelFromTheSameSeed) {
    // The vectors are compared for exact equality, so the same seed must repeat every draw, not
    // just its statistics. The last call changes only the seed.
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
    // A pixel holds a single defect value, so if two defects landed on one pixel, the counts below
    // would come out under 5 and 7.
    for (std::size_t i = 0; i < truth.defect.size(); ++i) {
        if (truth.defect[i] == DefectDead) {
            ++dead;
            EXPECT_FLOAT_EQ(truth.gain[i], float(panel.sensitivity * panel.deadGain));
        }
        if (truth.defect[i] == DefectHot) {
            ++hot;
            // Half of hotOffset leaves room for the ordinary spread of the dark level around
            // panel.offset.
            EXPECT_GT(truth.offset[i], panel.offset + panel.hotOffset / 2);
        }
    }
    EXPECT_EQ(dead, 5u);
    EXPECT_EQ(hot, 7u);
}

// Frame statistics over the panel: the mean and the noise of (frame - truth offset).
TEST(RunSimulation, FramesCarryOffsetGainAndNoise) {
    PanelDescription panel;
    // A planted defect would shift the statistics, which are taken over all 4096 pixels together.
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
            // With offset and dose signal removed only noise is left. Its expected mean is zero,
            // so the mean square serves as the variance.
            const double residual = frame[i] - truth.offset[i] - truth.gain[i] * dose;
            mean += residual;
            variance += residual * residual;
        }
        mean /= double(n);
        variance /= double(n);
        // Read noise, photon noise (the mean photon count) and the rounding to counts.
        double photons = 0;
        // Photon noise has a variance equal to its mean, so the average signal is added as it is.
        // Rounding to whole counts adds 1/12, the variance of a uniform error one count wide. At
        // dose 0 the photon term vanishes.
        for (float g : truth.gain) photons += g * dose;
        const double expected = panel.readNoise * panel.readNoise + photons / double(n) + 1.0 / 12;
        // The mean of 4096 pixels scatters by 1/64 of the noise of one pixel, so the tolerance is
        // 5/64 of that noise.
        EXPECT_NEAR(mean, 0.0, 5 * std::sqrt(expected / double(n)));  // five sigma
        EXPECT_NEAR(variance, expected, expected * 0.1);
    }
}

TEST(RunSimulation, ColumnsShareADarkLevelAndTheGainFallsOffToTheCorners) {
    PanelDescription panel;
    panel.deadPixels = panel.hotPixels = 0;
    // Without the per-pixel spreads, whatever still varies is the column level in the offset and
    // the falloff in the gain.
    panel.offsetSpread = 0;
    panel.gainSpread = 0;
    // Odd sides give an exact centre pixel: column 4, row 3, index 31 of 63.
    const PanelTruth truth = MakePanelTruth(panel, 9, 7, 2);
    for (unsigned y = 1; y < 7; ++y) {
        for (unsigned x = 0; x < 9; ++x) EXPECT_EQ(truth.offset[y * 9 + x], truth.offset[x]);
    }
    EXPECT_NE(truth.offset[0], truth.offset[1]);
    EXPECT_FLOAT_EQ(truth.gain[3 * 9 + 4], float(panel.sensitivity));  // the centre
    EXPECT_FLOAT_EQ(truth.gain[0], float(panel.sensitivity * (1 - panel.vignetting)));
}

TEST(RunSimulation, FramesSaturateInsteadOfWrapping) {
    PanelDescription panel;
    panel.deadPixels = panel.hotPixels = 0;
    SimulatedDetector detector(panel, 4, 4, 1);
    std::vector<std::uint16_t> frame(16);
    detector.XRayFrame(frame.data(), 5000);  // 250000 counts expected
    // Wrapping to 16 bits would turn 250000 into about 53392 instead of the full-scale 65535.
    for (auto v : frame) EXPECT_EQ(v, 65535);
}

// A step that counts Resume calls, for the generator.
class ResumeCounter : public SequenceNull {
public:
    ResumeCounter() : SequenceNull(1) {}
    void Resume() override {
        ++resumes;
        // A promise accepts one value only and a second set_value would throw, so later calls are
        // just counted.
        if (resumes == 1) first.set_value(std::chrono::steady_clock::now());
    }
    std::atomic<int> resumes{0};
    std::promise<std::chrono::steady_clock::time_point> first;
};

TEST(RunSimulation, GeneratorSettlesThenResumesAndDeliversTheDose) {
    GeneratorDescription description;
    description.settleTime = 60;
    SimulatedGenerator generator(description);
    EXPECT_FLOAT_EQ(generator.Dose(), description.dose);

    ResumeCounter target;
    auto resumed = target.first.get_future();
    // Taken before the request, so that the measured time covers the whole settling.
    const auto asked = std::chrono::steady_clock::now();
    generator.RequestDose(42.0f, [&target] { target.Resume(); });
    ASSERT_EQ(resumed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(resumed.get() - asked, std::chrono::milliseconds(60));  // never early
    EXPECT_FLOAT_EQ(generator.Dose(), 42.0f);

    // More than three settling times, long enough for a repeated callback to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(target.resumes.load(), 1);  // once per request
}

TEST(RunSimulation, GeneratorServesOnlyTheNewestOfTwoRequests) {
    GeneratorDescription description;
    description.settleTime = 150;
    std::vector<std::size_t> ready;
    std::mutex readyMutex;
    ResumeCounter target;
    auto resumed = target.first.get_future();
    {
        SimulatedGenerator generator(description);
        auto request = [&](std::size_t index) {
            // The index is copied because the parameter is gone when the callback runs; the list,
            // mutex and target are captured by reference and outlive the generator.
            return [&, index] {
                {
                    std::lock_guard<std::mutex> lock(readyMutex);
                    // Recorded before Resume, so the index is in the list once the future is
                    // ready.
                    ready.push_back(index);
                }
                target.Resume();
            };
        };
        generator.RequestDose(1.0f, request(0));
        // 20 ms is well inside the 150 ms of settling, so the second request arrives while the
        // first is still pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        generator.RequestDose(2.0f, request(1));
        ASSERT_EQ(resumed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_FLOAT_EQ(generator.Dose(), 2.0f);
    }
    // Read without the lock, after the block has destroyed the generator. Had the first request
    // been served too, the list would be {0, 1}.
    EXPECT_EQ(ready, (std::vector<std::size_t>{1}));
    EXPECT_EQ(target.resumes.load(), 1);
}

TEST(RunSimulation, GeneratorStopsPromptlyWhileSettling) {
    GeneratorDescription description;
    description.settleTime = 10000;
    ResumeCounter target;
    const auto start = std::chrono::steady_clock::now();
    {
        SimulatedGenerator generator(description);
        generator.RequestDose(1.0f, [&target] { target.Resume(); });
    }
    // Settling would take 10 s, so finishing within 2 s means the destructor cut the wait short.
    // The pending callback must be dropped, not run early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(target.resumes.load(), 0);
}

}  // namespace
}  // namespace korvane::describe
