// SPDX-License-Identifier: MIT
// The simulated flat panel and x-ray generator (SimulatedPanel.h puts them behind the
// panel interface). The panel has a
// fixed per-pixel dark level and gain, a few planted defects, and delivers dark frames
// (offset plus read noise) and x-ray frames (offset plus gain times dose, with photon
// noise). The generator takes dose requests, settles on a thread of its own and then
// tells the requester that the dose is delivered.
//
// Threads: the detector is used by the run thread only. The generator's RequestDose is
// called on the run thread (inside the dose callback); its own thread calls the delivered
// function; Dose() may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <korvane-seq/describe/Description.h>

#include <korvane-seq/describe/Export.h>

namespace korvane {
class SequenceBase;
}  // namespace korvane

namespace korvane::describe {

/// What a planted defect pixel is.
enum DefectFlag : std::uint8_t {
    DefectNone = 0,
    DefectDead = 1,  // almost no gain
    DefectHot = 2,   // far higher dark level
};

/// The panel as it really is: what the calibration maps should find.
struct PanelTruth {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<float> offset;         // dark level, counts
    std::vector<float> gain;           // counts per µGy
    std::vector<std::uint8_t> defect;  // DefectFlag per pixel
};

/// Draws the panel from `seed`: the same description, size and seed give the same panel.
KORVANE_DESCRIBE_API PanelTruth MakePanelTruth(const PanelDescription& panel, unsigned width,
                                               unsigned height, std::uint64_t seed);

class KORVANE_DESCRIBE_API SimulatedDetector {
public:
    SimulatedDetector(const PanelDescription& panel, unsigned width, unsigned height,
                      std::uint64_t seed);

    const PanelTruth& Truth() const { return truth; }
    unsigned Width() const { return truth.width; }
    unsigned Height() const { return truth.height; }

    /// Fills `pixels` (width × height) with one dark frame. Run thread.
    void DarkFrame(std::uint16_t* pixels);
    /// Fills `pixels` with one x-ray frame at `dose` µGy. Run thread.
    void XRayFrame(std::uint16_t* pixels, float dose);

private:
    void Frame(std::uint16_t* pixels, float dose);

    PanelDescription panel;
    PanelTruth truth;
    std::mt19937_64 noise;
};

/// Settles on each requested dose and then tells the requester it is delivered.
class KORVANE_DESCRIBE_API SimulatedGenerator {
public:
    explicit SimulatedGenerator(const GeneratorDescription& generator);
    /// Stops the generator's thread and joins it.
    ~SimulatedGenerator();

    SimulatedGenerator(const SimulatedGenerator&) = delete;
    SimulatedGenerator& operator=(const SimulatedGenerator&) = delete;

    /// The dose delivered now, µGy. Any thread.
    float Dose() const { return dose.load(); }

    /// Asks for `dose`. After the settle time the generator delivers the dose and calls
    /// `delivered` once, on its own thread; a newer request replaces one still settling,
    /// whose function is then never called. Run thread (the dose callback, after the dose
    /// list announced the dose, so that a Resume made by `delivered` counts for its wait);
    /// never blocks longer than a `delivered` call takes.
    void RequestDose(float dose, std::function<void()> delivered);

    /// Ends the generator's thread. Any thread other than the generator's.
    void Stop();

private:
    void Body();

    const unsigned settleTime;
    std::atomic<float> dose;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;            // guarded by mutex
    unsigned long requestId = 0;      // guarded by mutex
    std::function<void()> delivered;  // guarded by mutex
    float requested = 0;              // guarded by mutex
    std::thread thread;
};

}  // namespace korvane::describe
