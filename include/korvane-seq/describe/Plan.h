// SPDX-License-Identifier: MIT
// The plan of a run: how many times each leaf step runs (over every round, null steps
// included) and how long the run takes. Two figures, kept apart:
//   - the nominal time, exact and deterministic, from the description's own arithmetic in
//     64-bit milliseconds: the panel's readoutTime per frame, waits, time-grid slots and
//     the generator's settle time per dose pass (the same description always gives it);
//   - the estimated time, the nominal time plus the panel's own costs per frame and per
//     processing run (Panel::Costs, measured or declared).
// The plan gives the estimates shown before the run, the remaining time while it runs,
// and the steps that never ran after it.
//
// Threads: built before the run on one thread; its const operations may then be called
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <korvane-seq/describe/Description.h>
#include <korvane-seq/describe/Export.h>
#include <korvane-seq/describe/Panel.h>

namespace korvane::describe {

/// 1, or the largest number of counts of a counted list: the tree runs once per round.
KORVANE_DESCRIBE_API unsigned Rounds(const Description& description);

/// A step of the plan, in the order of the recorder's steps (root first, then depth first).
struct PlannedStep {
    std::string place;
    bool leaf = false;
    std::uint64_t runs = 0;  // leaf: RunOne calls planned over every round
    double runTime = 0;      // leaf: milliseconds one RunOne takes, waits for its slot included
};

class KORVANE_DESCRIBE_API Plan {
public:
    /// Plans `description` (which must outlive the plan) with the panel's `costs`.
    explicit Plan(const Description& description, const PanelCosts& costs = {});

    const std::vector<PlannedStep>& Steps() const { return steps; }
    std::uint64_t TotalRuns() const { return totalRuns; }
    unsigned Rounds() const { return static_cast<unsigned>(roundTimes.size()); }
    /// Milliseconds the whole run takes by the description alone, every round.
    std::uint64_t NominalTime() const { return nominalTime; }
    std::uint64_t RoundNominalTime(unsigned round) const { return roundNominalTimes.at(round); }
    /// Milliseconds the whole run takes with the panel's costs, every round.
    double TotalTime() const { return totalTime; }
    double RoundTime(unsigned round) const { return roundTimes.at(round); }
    const PanelCosts& Costs() const { return costs; }
    std::uint64_t RoundRuns(unsigned round) const { return roundRuns.at(round); }
    /// Milliseconds still to go when each leaf step has run `done[i]` times.
    double Remaining(const std::vector<std::uint64_t>& done) const;
    /// The milliseconds one RunOne of a frame step (image or dummy) takes, to seed the
    /// library's estimate.
    double FrameTime(StepKind kind) const;

private:
    // What leaf times need of the whole tree, found once.
    struct TreeFigures {
        std::map<std::string, unsigned> framesById;  // frames each image step holds
        std::size_t distinctDoses = 0;
    };
    // What one round's plan knows of every step before it plans them (defined in Plan.cpp).
    struct RoundFigures;
    double Time(const StepDescription& step, const RoundFigures& round, double outer,
                std::uint64_t repeat);
    std::uint64_t Passes(const StepDescription& step, unsigned round) const;
    double LeafTime(const StepDescription& step) const;

    const Description& description;
    PanelCosts costs;
    std::shared_ptr<const TreeFigures> tree;
    std::vector<PlannedStep> steps;
    std::vector<std::uint64_t> roundNominalTimes;
    std::uint64_t nominalTime = 0;
    std::vector<double> roundTimes;
    std::vector<std::uint64_t> roundRuns;
    std::uint64_t totalRuns = 0;
    double totalTime = 0;
    std::size_t next = 0;  // index of the step being planned
};

}  // namespace korvane::describe
