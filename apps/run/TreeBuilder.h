// SPDX-License-Identifier: MIT
// Builds the library's tree of steps from a description, as a host does: every leaf gets
// callbacks that drive the simulated detector and generator, record their times, and run
// the calibration maths; time grids and x-ray steps report their slots and preparations
// to the recorder through their observers.
//
// Threads: BuildTree runs on the thread that builds the tree, before the run. The
// callbacks it installs run where the library calls them: acquisitions, processing and
// dose callbacks on the run thread, preparations on the x-ray steps' worker threads.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Calibration.h"
#include "Description.h"
#include "FrameStatistics.h"
#include "Recorder.h"
#include "Simulation.h"

namespace korvane {
class SequenceBase;
class SequenceList;
}  // namespace korvane
using korvane::SequenceBase;
using korvane::SequenceList;

namespace korvane_run {

/// What the callbacks of a run share. Lives longer than the tree.
class RunContext {
public:
    explicit RunContext(const Description& description);

    const Description description;
    Recorder recorder;
    SimulatedDetector detector;
    SimulatedGenerator generator;
    Calibration calibration;
    /// The frames each image step read out. Run thread; read after the run.
    FrameStatistics frameStatistics;

    /// Why the first processing step that failed returned false; "" when none did. Written
    /// on the run thread; read after the run.
    std::string processingFailure;
    /// The dose at which each buffer was last filled. Run thread.
    std::unordered_map<const void*, float> frameDose;
};

/// A counted list whose further counts start further rounds of the run.
struct CountedList {
    boost::shared_ptr<SequenceBase> list;
    bool (*nextLength)(SequenceBase&);
};

struct BuiltTree {
    boost::shared_ptr<SequenceList> root;
    /// Every step, in the order of the recorder's steps (root first).
    std::vector<boost::shared_ptr<SequenceBase>> steps;
    std::vector<CountedList> countedLists;
    /// 1, or the largest number of counts of a counted list.
    unsigned rounds = 1;
};

/// Builds the tree of `context.description`, registering each step with the recorder.
BuiltTree BuildTree(RunContext& context);

/// Moves every counted list to its next count (NextLength) between two rounds; a list
/// whose counts are used up keeps its last one. Thread that runs the tree, between runs.
void NextRound(BuiltTree& tree);

}  // namespace korvane_run
