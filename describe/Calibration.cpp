// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/Calibration.h>

#include <algorithm>
#include <cmath>

namespace korvane::describe {

// Turns raw 16-bit frames into per-pixel offset, gain and defect maps. SetOffsetFrames averages
// its frames into the offset map, while AddGainFrames adds to a running sum kept per dose.
// ComputeGainMap then fits each pixel's signal against dose and divides by the mean slope.
// ComputeDefectMap comes last, as it compares the pixels of whichever maps exist with the median
// and spread that RobustSpread finds for that map.
Spread RobustSpread(const std::vector<float>& values) {
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    std::vector<float> sorted(values);
    auto median = [](std::vector<float>& v) {
        const std::size_t mid = v.size() / 2;
        // Only the middle element is put in place. An even count takes the upper of the two middle
        // values: 1, 2, 3, 4 gives 3.
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
        return double(v[mid]);
    };
    spread.median = median(sorted);
    for (auto& v : sorted) {
        v = static_cast<float>(std::fabs(v - spread.median));
    }
    // The values are now distances from the median, and the factor scales their median to the
    // standard deviation of normally distributed data. For 1, 2, 3, 4 the distances are 2, 1, 0,
    // 1, so sigma is 1.4826.
    spread.sigma = 1.4826 * median(sorted);
    return spread;
}

std::vector<std::uint8_t> FindDefects(const std::vector<float>& offsetMap,
                                      const std::vector<float>& gainMap, double threshold,
                                      double offsetFloor, double gainFloor) {
    const std::size_t pixels = std::max(offsetMap.size(), gainMap.size());
    std::vector<std::uint8_t> defects(pixels, 0);
    auto mark = [&](const std::vector<float>& map, double floor, std::uint8_t bit) {
        if (map.empty()) {
            return;
        }
        const Spread spread = RobustSpread(map);
        // The floor keeps a nearly uniform map from marking tiny differences: threshold 5, sigma 0
        // and floor 2 give a limit of 10.
        const double limit = threshold * std::max(spread.sigma, floor);
        for (std::size_t i = 0; i < map.size(); ++i) {
            if (std::fabs(map[i] - spread.median) > limit) {
                // Bits are combined because one pixel can be an outlier in both maps.
                defects[i] |= bit;
            }
        }
    };
    mark(offsetMap, offsetFloor, OffsetOutlier);
    mark(gainMap, gainFloor, GainOutlier);
    return defects;
}

Calibration::Calibration(unsigned width, unsigned height) : width(width), height(height) {}

bool Calibration::SetOffsetFrames(const std::vector<const std::uint16_t*>& frames,
                                  std::string& why) {
    if (frames.empty()) {
        why = "offsetMap received no frame";
        return false;
    }
    const std::size_t pixels = std::size_t(width) * height;
    std::vector<double> sum(pixels, 0.0);
    for (const std::uint16_t* frame : frames) {
        for (std::size_t i = 0; i < pixels; ++i) {
            sum[i] += frame[i];
        }
    }
    // The mean replaces an earlier map; values 100 and 103 in two frames give 101.5.
    offsetMap.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        offsetMap[i] = static_cast<float>(sum[i] / double(frames.size()));
    }
    offsetFrames = static_cast<unsigned>(frames.size());
    return true;
}

void Calibration::AddGainFrames(float dose, const std::vector<const std::uint16_t*>& frames) {
    // Returning before the lookup keeps a dose without frames out of `points`, since
    // ComputeGainMap divides by each point's frame count.
    if (frames.empty()) {
        return;
    }
    const std::size_t pixels = std::size_t(width) * height;
    Point& point = points[dose];
    if (point.sum.empty()) {
        point.sum.assign(pixels, 0.0);
    }
    for (const std::uint16_t* frame : frames) {
        for (std::size_t i = 0; i < pixels; ++i) {
            point.sum[i] += frame[i];
        }
        ++point.frames;
    }
}

std::map<float, unsigned> Calibration::GainPoints() const {
    std::map<float, unsigned> result;
    for (const auto& point : points) {
        result[point.first] = point.second.frames;
    }
    return result;
}

bool Calibration::ComputeGainMap(std::string& why) {
    const std::size_t pixels = std::size_t(width) * height;
    if (points.empty()) {
        why = "gainMap has no frames: no gainPoint step received any";
        return false;
    }
    // One dose fixes a line only if the level at dose 0 is known, which the offset map supplies.
    if (points.size() == 1 && offsetMap.empty()) {
        why = "gainMap needs frames at two doses, or an offset map and one dose";
        return false;
    }
    std::vector<float> slope(pixels, 0.0f);
    if (points.size() == 1) {
        const float dose = points.begin()->first;
        const Point& point = points.begin()->second;
        for (std::size_t i = 0; i < pixels; ++i) {
            slope[i] = static_cast<float>((point.sum[i] / point.frames - offsetMap[i]) / dose);
        }
    } else {
        // Least squares over the doses, each point weighted by its frames; the intercept
        // takes up what is left of the dark level.
        double weight = 0, doseMean = 0;
        for (const auto& point : points) {
            weight += point.second.frames;
            doseMean += double(point.first) * point.second.frames;
        }
        doseMean /= weight;
        double doseSpread = 0;
        for (const auto& point : points) {
            const double d = point.first - doseMean;
            doseSpread += d * d * point.second.frames;
        }
        for (std::size_t i = 0; i < pixels; ++i) {
            const double dark = offsetMap.empty() ? 0.0 : offsetMap[i];
            double signalMean = 0;
            for (const auto& point : points) {
                signalMean += point.second.sum[i] - dark * point.second.frames;
            }
            signalMean /= weight;
            double covariance = 0;
            for (const auto& point : points) {
                const double signal = point.second.sum[i] / point.second.frames - dark;
                covariance +=
                    (point.first - doseMean) * (signal - signalMean) * point.second.frames;
            }
            // The map's keys are at least two different doses, so doseSpread is not 0. One frame
            // each at doses 1 and 2 with signals 110 and 210 gives 50 / 0.5, a slope of 100.
            slope[i] = static_cast<float>(covariance / doseSpread);
        }
    }
    double mean = 0;
    for (float s : slope) {
        mean += s;
    }
    mean /= double(pixels);
    // The negated test also fails a NaN mean, such as 0 / 0 for a size without pixels. gainMap and
    // meanSlope then keep their earlier values.
    if (!(mean > 0)) {
        why = "gainMap found no signal that grows with dose";
        return false;
    }
    meanSlope = mean;
    gainMap.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        // Slopes 90 and 110 become 0.9 and 1.1, so the map averages 1.
        gainMap[i] = static_cast<float>(slope[i] / mean);
    }
    return true;
}

bool Calibration::ComputeDefectMap(std::string& why) {
    if (offsetMap.empty() && gainMap.empty()) {
        why = "defectMap needs an offset map or a gain map";
        return false;
    }
    // The result is a snapshot: a later change to either map needs another call.
    defectMap = FindDefects(offsetMap, gainMap);
    return true;
}

}  // namespace korvane::describe
