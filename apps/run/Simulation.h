// SPDX-License-Identifier: MIT
// The simulated flat panel and x-ray generator behind korvane-seq-run. The panel has a
// fixed per-pixel dark level and gain, a few planted defects, and delivers dark frames
// (offset plus read noise) and x-ray frames (offset plus gain times dose, with photon
// noise). The generator takes dose requests from dose lists, settles on a thread of its
// own and then lets the dose list go on with Resume.
//
// Threads: the detector is used by the run thread only. The generator's RequestDose is
// called on the run thread (inside the dose callback); its own thread calls Resume; Dose()
// may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Description.h"

namespace korvane {
class SequenceBase;
}  // namespace korvane
using korvane::SequenceBase;

namespace korvane_run {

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
PanelTruth MakePanelTruth(const PanelDescription& panel, unsigned width, unsigned height,
                          std::uint64_t seed);

class SimulatedDetector {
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

/// Settles on each requested dose and then calls Resume on the dose list that asked.
class SimulatedGenerator {
public:
    /// `ready` is told (on the generator's thread) when a requested dose is delivered.
    SimulatedGenerator(const GeneratorDescription& generator,
                       std::function<void(std::size_t request)> ready);
    /// Stops the generator's thread and joins it.
    ~SimulatedGenerator();

    SimulatedGenerator(const SimulatedGenerator&) = delete;
    SimulatedGenerator& operator=(const SimulatedGenerator&) = delete;

    /// The dose delivered now, µGy. Any thread.
    float Dose() const { return dose.load(); }

    /// Asks for `dose`; `request` identifies it to the ready function. After the settle
    /// time the generator delivers the dose and calls target->Resume() once; a newer
    /// request replaces one still settling. Run thread (the dose callback, after the dose
    /// list announced the dose, so the Resume counts for its wait); never blocks longer
    /// than a Resume call takes.
    void RequestDose(SequenceBase* target, float dose, std::size_t request);

    /// Ends the generator's thread. Any thread other than the generator's.
    void Stop();

private:
    void Body();

    const unsigned settleTime;
    std::function<void(std::size_t)> ready;
    std::atomic<float> dose;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;           // guarded by mutex
    unsigned long requestId = 0;     // guarded by mutex
    SequenceBase* target = nullptr;  // guarded by mutex
    float requested = 0;             // guarded by mutex
    std::size_t requestIndex = 0;    // guarded by mutex
    std::thread thread;
};

}  // namespace korvane_run
