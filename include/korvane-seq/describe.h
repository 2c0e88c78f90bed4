// SPDX-License-Identifier: MIT
// korvane-seq-describe: sequence descriptions as a component of korvane-seq. A host loads a
// JSON description (Load), plans it (Plan), builds the library's tree of steps on a panel
// of its own (Tree, on a Panel; SimulatedPanel is one), runs it and reads how it ended.
//
//   auto description = korvane::describe::Load(text, "run.json");
//   MyPanel panel;                                   // derived from korvane::describe::Panel
//   korvane::describe::Plan plan(description, panel.Costs());
//   korvane::describe::Tree tree(description, panel);
//   tree.SeedEstimates(plan);
//   korvane::describe::Ending ending = tree.Run(plan);   // on the run thread
//
// Link korvane::describe (CMake) or korvane-seq-describe (pkg-config).
#pragma once

#include <korvane-seq/describe/Calibration.h>
#include <korvane-seq/describe/Description.h>
#include <korvane-seq/describe/FrameStatistics.h>
#include <korvane-seq/describe/Panel.h>
#include <korvane-seq/describe/Plan.h>
#include <korvane-seq/describe/Recorder.h>
#include <korvane-seq/describe/SimulatedPanel.h>
#include <korvane-seq/describe/Simulation.h>
#include <korvane-seq/describe/Tree.h>
