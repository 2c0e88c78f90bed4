// SPDX-License-Identifier: MIT
// One run of the runner: the description, the simulated panel it runs on, and the tree the
// description component built on it, with the parts the report and the outputs read.
//
// Threads: built on the main thread before the run; the tree runs on the run thread; the
// recorder may be read from any thread; the rest after the run.
#pragma once

#include <string>

#include "Describe.h"

namespace korvane_run {

struct RunContext {
    /// Builds the tree of `description` on its simulated panel. Throws what building throws.
    explicit RunContext(const Description& description)
        : panel(description),
          tree(description, panel),
          description(tree.GetDescription()),
          recorder(tree.Records()),
          calibration(panel.Maps()),
          frameStatistics(tree.Frames()) {}

    SimulatedPanel panel;
    Tree tree;
    const Description& description;  // the tree's own copy
    Recorder& recorder;
    const Calibration& calibration;
    const FrameStatistics& frameStatistics;
    /// Why the first processing step that failed returned false; "" when none did. Set
    /// after the run.
    std::string processingFailure;
};

}  // namespace korvane_run
