// SPDX-License-Identifier: MIT
// korvane-seq-tango: the Tango device server of korvane-seq. One device of the class
// KorvaneSequence per panel; each loads JSON descriptions (the runner's format), runs them
// on its panel on a run thread of its own and publishes the progress, the outcome and the
// calibration maps as attributes, with change events for State, StepsDone and Outcome.
//
// The program korvane-seq-tango puts the simulated panel behind every device. A facility
// puts its own panel behind the same device class by building a server of its own around
// RunServer with a panel factory:
//
//   int main(int argc, char* argv[]) {
//       return korvane::tango::RunServer(argc, argv, [](const korvane::tango::PanelSetup& s) {
//           korvane::tango::PanelInstance panel;
//           panel.panel = std::make_unique<MyPanel>(s.device, s.description);
//           return panel;
//       });
//   }
//
// and linking the CMake target korvane::tango.
//
// Threads: RunServer is called once, on the main thread. The factory is called on a
// thread of Tango's (a command's), while no run of that device is under way; the panel it
// returns is then used as Panel.h says (its frames on the device's run thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <korvane-seq/describe.h>

namespace korvane::tango {

/// What a panel is made for: the device's name and the description about to run (with
/// the device's Width, Height and Seed properties applied).
struct PanelSetup {
    std::string device;
    const describe::Description& description;
};

/// A panel for one run (or one dry run) of a device.
struct PanelInstance {
    std::unique_ptr<describe::Panel> panel;
    /// The calibration maps the panel's processing computes, read by the device after the
    /// run (OffsetMap, GainMap, DefectMap); null when the panel keeps its maps elsewhere.
    /// Owned by the panel.
    const describe::Calibration* maps = nullptr;
    /// Called after the run, before the panel is destroyed (the simulated panel stops its
    /// generator's thread here). May be empty.
    std::function<void()> stop;
};

/// Makes the panel of one run. Throwing refuses the Start (or DryRun) with the text.
using PanelFactory = std::function<PanelInstance(const PanelSetup& setup)>;

/// The simulated panel and generator of each description (korvane::describe::SimulatedPanel).
PanelFactory SimulatedPanelFactory();

/// Runs the Tango device server with the class KorvaneSequence, whose devices take their
/// panels from `factory`: parses Tango's command line (INSTANCE, -nodb, -dlist, -ORB...),
/// serves until the server is killed (SIGTERM, SIGINT, the admin device's Kill) and
/// returns the process's exit code. Main thread, once.
int RunServer(int argc, char* argv[], PanelFactory factory);

}  // namespace korvane::tango
