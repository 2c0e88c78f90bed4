// SPDX-License-Identifier: MIT
// The calibration maps that the processing steps of a description compute from the frames
// they receive: the offset map (per-pixel mean of dark frames), the gain map (per-pixel
// slope of the offset-corrected signal over dose, normalised to mean 1) and the defect map
// (pixels whose offset or gain lies far outside the panel's distribution).
//
// Threads: a Calibration is used by the run thread only (the processing callbacks); the
// results are read after the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <korvane-seq/describe/Export.h>

namespace korvane::describe {

/// Bits of the defect map.
enum DefectMapBit : std::uint8_t {
    OffsetOutlier = 1,  // dark level far from the panel's (a hot pixel)
    GainOutlier = 2,    // gain far from the panel's (a dead pixel, or a bright one)
};

/// A robust centre and spread: the median and 1.4826 × the median absolute deviation.
struct Spread {
    double median = 0;
    double sigma = 0;
};
KORVANE_DESCRIBE_API Spread RobustSpread(const std::vector<float>& values);

/// The defect map of an offset map and a gain map (either may be empty): a pixel is an
/// outlier when it lies more than `threshold` robust standard deviations from the median,
/// the deviation taken at least `offsetFloor` counts or `gainFloor`.
KORVANE_DESCRIBE_API std::vector<std::uint8_t> FindDefects(const std::vector<float>& offsetMap,
                                                           const std::vector<float>& gainMap,
                                                           double threshold = 6,
                                                           double offsetFloor = 2,
                                                           double gainFloor = 0.01);

class KORVANE_DESCRIBE_API Calibration {
public:
    Calibration(unsigned width, unsigned height);

    /// The offset map becomes the mean of `frames` (each width × height). False, with a
    /// reason, when there is none.
    bool SetOffsetFrames(const std::vector<const std::uint16_t*>& frames, std::string& why);
    /// Adds frames taken at `dose` to the points of the gain fit.
    void AddGainFrames(float dose, const std::vector<const std::uint16_t*>& frames);
    /// Fits the gain map from the points gathered: the least-squares slope over the doses,
    /// of the signal less the offset map when there is one. One dose is enough only with an
    /// offset map. Normalised so the mean over the panel is 1.
    bool ComputeGainMap(std::string& why);
    /// Finds the defects in the maps computed so far.
    bool ComputeDefectMap(std::string& why);

    unsigned Width() const { return width; }
    unsigned Height() const { return height; }
    const std::vector<float>& OffsetMap() const { return offsetMap; }
    const std::vector<float>& GainMap() const { return gainMap; }
    const std::vector<std::uint8_t>& DefectMap() const { return defectMap; }
    /// The mean slope before normalising (counts per µGy), 0 before ComputeGainMap.
    double MeanSlope() const { return meanSlope; }
    /// The doses with gathered frames and how many frames each has.
    std::map<float, unsigned> GainPoints() const;
    unsigned OffsetFrameCount() const { return offsetFrames; }

private:
    struct Point {
        std::vector<double> sum;
        unsigned frames = 0;
    };

    unsigned width;
    unsigned height;
    std::vector<float> offsetMap;
    unsigned offsetFrames = 0;
    std::map<float, Point> points;
    std::vector<float> gainMap;
    double meanSlope = 0;
    std::vector<std::uint8_t> defectMap;
};

}  // namespace korvane::describe
