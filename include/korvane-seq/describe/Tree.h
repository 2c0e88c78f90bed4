// SPDX-License-Identifier: MIT
// Builds the library's tree of steps from a validated description on a host's panel, as a
// host would by hand: every leaf gets callbacks that call the panel (Panel.h) and record
// each run (Recorder.h); time grids and x-ray steps report their slots and preparations
// through their observers. The host runs the tree with Run on a thread of its own (or
// with the root's RunAll, round by round) and controls it with the library's operations on
// Root() (Cancel, Reset, the queries). Run tells how the run ended.
//
// Threads: the constructor, SeedEstimates and NextRound on the thread that builds the
// tree, between runs; Run on the run thread; Root() and Records() from any thread (the
// library's control contract and the recorder's lock); the rest after the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <korvane-seq/SequenceList.h>
#include <korvane-seq/describe/Description.h>
#include <korvane-seq/describe/Export.h>
#include <korvane-seq/describe/FrameStatistics.h>
#include <korvane-seq/describe/Panel.h>
#include <korvane-seq/describe/Plan.h>
#include <korvane-seq/describe/Recorder.h>

namespace korvane::describe {

/// How a run ended.
enum class Outcome {
    NotRun,
    Completed,   // every planned leaf run was made: every round's RunAll returned true, or
                 // a cancel came after the last run began and no run was cut short by it
                 // (errorText keeps the cancel)
    Stopped,     // a step returned false (a processing step that could not compute)
    Canceled,    // the library raised "sequence canceled" (code ERROR_CANCELED) before
                 // every planned leaf run had ended
    Failed,      // another exception of the library or of the panel ended the run
    Incomplete,  // RunAll returned true, but planned leaf runs were not made
};
/// "completed", "stopped", "canceled", "failed", "incomplete", "not run".
KORVANE_DESCRIBE_API const char* OutcomeName(Outcome outcome);

/// A leaf step that ran fewer times than planned.
struct Shortfall {
    std::string place;
    std::uint64_t ran = 0;  // runs that ended (RunOne returned)
    std::uint64_t planned = 0;
    std::uint64_t cutShort = 0;  // runs that began and threw (a cancelled wait, a failed frame)
    double cutShortAfter = -1;   // milliseconds the last of them ran, -1 when none is kept
};

struct Ending {
    Outcome outcome = Outcome::NotRun;
    std::string errorText;  // what() of the exception that ended the run, "" when none
    int errorCode = 0;      // its SequenceException code; 0 for none or another exception
    /// Why the first processing step that failed returned false; "" when none did.
    std::string processingFailure;
    std::vector<Shortfall> shortfalls;
    std::uint64_t runs = 0;            // leaf RunOne calls that ended (returned)
    std::uint64_t cutShort = 0;        // leaf RunOne calls that threw instead
    std::uint64_t frames = 0;          // of them, frames read out (x-ray, offset, dummy)
    std::uint64_t dosesDelivered = 0;  // dose requests the panel answered
};

class KORVANE_DESCRIBE_API Tree {
public:
    /// Builds the tree of `description` (copied) on `panel`, which must outlive the tree.
    /// Throws what the library's constructors throw.
    Tree(const Description& description, Panel& panel);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const Description& GetDescription() const;
    SequenceList& Root() const;
    /// Every step, in the order of the recorder's steps and the plan's (root first, then
    /// depth first in the order of the description).
    const std::vector<boost::shared_ptr<SequenceBase>>& Steps() const;
    /// 1, or the largest number of counts of a counted list.
    unsigned Rounds() const;
    Recorder& Records() const;
    /// The frames each image step read out.
    const FrameStatistics& Frames() const;

    /// Seeds the library's estimate of each frame step and dose list (SetTimeStep) from
    /// `plan`, so that GetTotalTime starts from the panel's costs instead of a nominal
    /// second per frame.
    void SeedEstimates(const Plan& plan);
    /// Moves every counted list to its next count (NextLength); a list whose counts are
    /// used up keeps its last one.
    void NextRound();
    /// Runs every round: RunAll on the root, NextRound between rounds (`roundBegins(r)` is
    /// called before round r, from 1). Catches what ends the run and tells how it ended,
    /// with the leaf steps that ran fewer times than `plan` says. Run thread.
    Ending Run(const Plan& plan, const std::function<void(unsigned)>& roundBegins = {});

    /// The tree's own state, shared by its steps' callbacks (defined in the component).
    struct State;

private:
    std::unique_ptr<State> state;
};

}  // namespace korvane::describe
