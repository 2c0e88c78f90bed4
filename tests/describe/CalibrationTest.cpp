// SPDX-License-Identifier: MIT
// The calibration maths of korvane-seq-run, on frames drawn from the simulated panel:
// the maps must come out close to the panel's truth.
#include <gtest/gtest.h>

#include <cmath>

#include <korvane-seq/describe/Calibration.h>
#include <korvane-seq/describe/Simulation.h>

namespace korvane::describe {
namespace {

// Draws dark and x-ray frames from a small simulated panel, feeds them to the calibration and
// compares the resulting maps with the panel's known offsets, gains and defects. Frames own their
// pixels and are handed over as plain pointers. The calls build on one another: dark frames give
// the offset map, frames at one or more doses give the gain map, and the defect map is computed
// after both. The last tests check the outlier statistics on small hand-made inputs.
struct Frames {
    std::vector<std::vector<std::uint16_t>> storage;
    // The pointers stay valid only while this object lives. In calls such as Take(...).View() it
    // is a temporary that goes at the end of the statement, so the calibration must take what it
    // needs before it returns.
    std::vector<const std::uint16_t*> View() const {
        std::vector<const std::uint16_t*> view;
        for (const auto& frame : storage) view.push_back(frame.data());
        return view;
    }
};

// A dose of 0 selects dark frames; anything above it exposes the panel.
Frames Take(SimulatedDetector& detector, unsigned count, float dose) {
    Frames frames;
    for (unsigned i = 0; i < count; ++i) {
        frames.storage.emplace_back(std::size_t(detector.Width()) * detector.Height());
        if (dose > 0) {
            detector.XRayFrame(frames.storage.back().data(), dose);
        } else {
            detector.DarkFrame(frames.storage.back().data());
        }
    }
    return frames;
}

// Defective pixels count here too, as they do in the gain map's own mean of 1.
double TruthGainMean(const PanelTruth& truth) {
    double sum = 0;
    for (float g : truth.gain) sum += g;
    return sum / double(truth.gain.size());
}

class RunCalibration : public testing::Test {
protected:
    // Declared before the detector, which is built from it. The detector and the calibration must
    // agree on 48 by 40 pixels. Each test gets a fresh fixture, so its frames don't depend on
    // which tests ran before.
    PanelDescription panel;
    SimulatedDetector detector{panel, 48, 40, 11};
    Calibration calibration{48, 40};
};

TEST_F(RunCalibration, OffsetMapIsTheMeanOfTheDarkFrames) {
    std::string why;
    ASSERT_TRUE(calibration.SetOffsetFrames(Take(detector, 16, 0).View(), why));
    const PanelTruth& truth = detector.Truth();
    double worst = 0;
    for (std::size_t i = 0; i < truth.offset.size(); ++i) {
        worst = std::max(worst, std::fabs(double(calibration.OffsetMap()[i]) - truth.offset[i]));
    }
    // Read noise 3 over 16 frames leaves 0.75 counts; 4 counts is beyond 5 sigma.
    EXPECT_LT(worst, 4.0);
    EXPECT_EQ(calibration.OffsetFrameCount(), 16u);
}

TEST_F(RunCalibration, OffsetMapWithoutFramesIsRefused) {
    std::string why;
    EXPECT_FALSE(calibration.SetOffsetFrames({}, why));
    EXPECT_EQ(why, "offsetMap received no frame");
}

// Each row: doses, frames per dose, whether an offset map is taken first.
struct GainCase {
    int line;
    std::vector<float> doses;
    unsigned frames;
    // Without an offset map the fit has to find the offset as well, which takes at least two
    // doses.
    bool withOffset;
};

class RunGainFit : public RunCalibration, public testing::WithParamInterface<GainCase> {};

TEST_P(RunGainFit, GainMapFollowsThePanelWithinTwoPerCent) {
    const GainCase& c = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(c.line));
    std::string why;
    if (c.withOffset) {
        ASSERT_TRUE(calibration.SetOffsetFrames(Take(detector, 16, 0).View(), why));
    }
    for (float dose : c.doses)
        calibration.AddGainFrames(dose, Take(detector, c.frames, dose).View());
    ASSERT_TRUE(calibration.ComputeGainMap(why)) << why;

    const PanelTruth& truth = detector.Truth();
    const double truthMean = TruthGainMean(truth);
    double mean = 0, squares = 0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < truth.gain.size(); ++i) {
        mean += calibration.GainMap()[i];
        if (truth.defect[i] != DefectNone) continue;
        // The map is relative to a mean of 1, so the true gain is scaled the same way first. A
        // gain of 55 on a panel averaging 50 is 1.1; a map value of 1.111 is then 1% off.
        const double relative = calibration.GainMap()[i] / (truth.gain[i] / truthMean) - 1;
        squares += relative * relative;
        ++counted;
    }
    EXPECT_NEAR(mean / double(truth.gain.size()), 1.0, 1e-4);
    EXPECT_LT(std::sqrt(squares / double(counted)), 0.02);
    // The slope keeps the scale that the map drops: counts per unit of dose.
    EXPECT_NEAR(calibration.MeanSlope(), truthMean, truthMean * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Table, RunGainFit,
                         testing::Values(GainCase{__LINE__, {20, 40, 80}, 4, true},
                                         GainCase{__LINE__, {20, 40, 80}, 4, false},
                                         GainCase{__LINE__, {80}, 8, true}),
                         [](const testing::TestParamInfo<GainCase>& info) {
                             // Googletest needs these names to be unique, so no two rows may carry
                             // the same line number.
                             return "Line" + std::to_string(info.param.line);
                         });

TEST_F(RunCalibration, GainMapNeedsTwoDosesOrAnOffsetMap) {
    std::string why;
    EXPECT_FALSE(calibration.ComputeGainMap(why));
    EXPECT_EQ(why, "gainMap has no frames: no gainPoint step received any");
    // Two frames at the same dose are still one point on the line, which cannot fix both slope and
    // offset.
    calibration.AddGainFrames(40, Take(detector, 2, 40).View());
    EXPECT_FALSE(calibration.ComputeGainMap(why));
    EXPECT_EQ(why, "gainMap needs frames at two doses, or an offset map and one dose");
}

TEST_F(RunCalibration, DefectMapFindsEveryPlantedDefectAndNothingElse) {
    std::string why;
    ASSERT_TRUE(calibration.SetOffsetFrames(Take(detector, 16, 0).View(), why));
    for (float dose : {20.0f, 40.0f, 80.0f}) {
        calibration.AddGainFrames(dose, Take(detector, 4, dose).View());
    }
    ASSERT_TRUE(calibration.ComputeGainMap(why));
    ASSERT_TRUE(calibration.ComputeDefectMap(why));
    const PanelTruth& truth = detector.Truth();
    unsigned planted = 0, found = 0, falseOnes = 0;
    for (std::size_t i = 0; i < truth.defect.size(); ++i) {
        const std::uint8_t flags = calibration.DefectMap()[i];
        if (truth.defect[i] == DefectDead) {
            ++planted;
            // Each kind of defect must show in its own map: a dead pixel by its gain, a hot one by
            // its offset. Further flags on a planted pixel are not checked.
            found += (flags & GainOutlier) ? 1 : 0;
        } else if (truth.defect[i] == DefectHot) {
            ++planted;
            found += (flags & OffsetOutlier) ? 1 : 0;
        } else if (flags) {
            ++falseOnes;
        }
    }
    // Guards the test itself: with no defects planted, the next check would pass on 0 found.
    EXPECT_EQ(planted, panel.deadPixels + panel.hotPixels);
    EXPECT_EQ(found, planted);
    EXPECT_EQ(falseOnes, 0u);
}

TEST(RunCalibrationSpread, MedianAndScaledAbsoluteDeviation) {
    // The distances from the median 3 are 2, 1, 0, 1 and 97; their median is 1, and 1.4826 scales
    // it to the sigma of normal noise. The outlier 100 moves neither figure.
    const Spread spread = RobustSpread({1, 2, 3, 4, 100});
    EXPECT_DOUBLE_EQ(spread.median, 3);
    EXPECT_NEAR(spread.sigma, 1.4826, 1e-9);
}

TEST(RunCalibrationSpread, FloorKeepsAFlatMapFromFlaggingNoise) {
    // A perfectly flat map has no spread; the floor keeps a one-count step from counting.
    std::vector<float> offset(100, 1000.0f);
    offset[3] = 1001;
    offset[7] = 1100;
    // With only offsets given, pixel 7 must carry the offset flag and no other.
    const auto defects = FindDefects(offset, {});
    EXPECT_EQ(defects[3], 0);
    EXPECT_EQ(defects[7], OffsetOutlier);
}

}  // namespace
}  // namespace korvane::describe
