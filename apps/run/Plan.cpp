// SPDX-License-Identifier: MIT
#include "Plan.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "Calibration.h"
#include "RunChecks.h"
#include "Simulation.h"

namespace korvane_run {

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Tells which children take up slots in a time grid; the two processing kinds take none.
bool Waits(const StepDescription& step) {
    return step.kind != StepKind::Processing && step.kind != StepKind::ProcessingImage;
}

// The frames an image step holds for the processing steps it feeds.
std::map<std::string, unsigned> FramesById(const StepDescription& step,
                                           std::map<std::string, unsigned> frames = {}) {
    // The map is handed from child to child and collects the whole tree. If two image steps share
    // an id, the later one in tree order wins.
    if (IsImageStep(step.kind) && !step.id.empty()) {
        frames[step.id] = step.length;
    }
    for (const auto& child : step.steps) {
        frames = FramesById(child, frames);
    }
    return frames;
}

// A dose used by several steps counts once, because the gain fit is charged per distinct dose.
std::set<float> DistinctDoses(const StepDescription& step, std::set<float> doses = {}) {
    doses.insert(step.doses.begin(), step.doses.end());
    for (const auto& child : step.steps) {
        doses = DistinctDoses(child, doses);
    }
    return doses;
}

}  // namespace

WorkCosts MeasureWorkCosts(const Description& description) {
    // The probe frame is capped at 1024 × 1024 to keep the measurement short, and each side is at
    // least 64. A 512 × 300 panel is probed at its own size, a 32 × 32 one at 64 × 64. The product
    // is formed in 64 bits so that a large panel cannot overflow it.
    const std::uint64_t pixels = std::uint64_t(description.width) * description.height;
    const unsigned side = pixels >= (1u << 20) ? 1024u : std::max(64u, description.width);
    const unsigned height =
        pixels >= (1u << 20) ? 1024u : std::max(64u, static_cast<unsigned>(pixels / side));
    PanelDescription panel = description.panel;
    // Without the readout wait the timings hold computing work alone; FrameTime adds the described
    // readout time back.
    panel.readoutTime = 0;
    SimulatedDetector detector(panel, side, height, description.seed);
    const double probe = double(side) * height;
    std::vector<std::uint16_t> a(std::size_t(side) * height), b(a.size());
    WorkCosts costs;

    auto start = Clock::now();
    detector.DarkFrame(a.data());
    // Costs are milliseconds per pixel, so that a small probe can be scaled to the real panel.
    costs.darkFrame = MillisecondsSince(start) / probe;
    start = Clock::now();
    detector.XRayFrame(b.data(), 20);
    costs.xrayFrame = MillisecondsSince(start) / probe;

    Calibration calibration(side, height);
    std::string why;
    start = Clock::now();
    calibration.SetOffsetFrames({a.data(), a.data()}, why);
    calibration.AddGainFrames(20, {b.data(), b.data()});
    // Two offset frames and two gain frames were summed, hence the division by four frames.
    costs.frameSum = MillisecondsSince(start) / (4 * probe);
    detector.XRayFrame(a.data(), 40);
    calibration.AddGainFrames(40, {a.data()});
    start = Clock::now();
    calibration.ComputeGainMap(why);
    // The fit ran over two doses, 20 and 40, so this is the cost per pixel and dose; LeafTime
    // multiplies it by the number of distinct doses.
    costs.gainFit = MillisecondsSince(start) / (2 * probe);
    start = Clock::now();
    calibration.ComputeDefectMap(why);
    costs.defectSearch = MillisecondsSince(start) / probe;
    return costs;
}

Plan::Plan(const Description& description, const WorkCosts& costs, unsigned rounds)
    : description(description),
      costs(costs),
      pixels(double(description.width) * description.height) {
    for (unsigned round = 0; round < std::max(rounds, 1u); ++round) {
        // Restarting the numbering makes each round visit the steps under the same indices, so its
        // runs add to the entries the first round created.
        next = 0;
        const std::uint64_t before = totalRuns;
        const double time = Time(description.root, round, 0, 1);
        roundTimes.push_back(time);
        roundRuns.push_back(totalRuns - before);
        totalTime += time;
    }
}

// For example, a readout of 100 ms and a cost of 0.00002 ms per pixel on 1,000,000 pixels give 120
// ms.
double Plan::FrameTime(StepKind kind) const {
    const double work = kind == StepKind::XRay ? costs.xrayFrame : costs.darkFrame;
    return description.panel.readoutTime + work * pixels;
}

std::uint64_t Plan::Passes(const StepDescription& step, unsigned round) const {
    switch (step.kind) {
        case StepKind::TimeGrid:
            return step.intervals.size();
        case StepKind::Dose:
            return step.doses.size();
        case StepKind::ListAll:
        case StepKind::ListForGrid:
            // Rounds beyond the list keep its last length: with lengths 2 and 5, round 0 makes 2
            // passes and round 3 makes 5.
            return step.lengths.empty()
                       ? step.length
                       : step.lengths[std::min<std::size_t>(round, step.lengths.size() - 1)];
        default:
            return step.length;
    }
}

double Plan::LeafTime(const StepDescription& step) const {
    switch (step.kind) {
        case StepKind::XRay:
        case StepKind::Offset:
        case StepKind::Dummy:
        case StepKind::DelayedDummy:
            return FrameTime(step.kind);
        case StepKind::Tempo:
            return 1000.0 * step.seconds;
        case StepKind::DelayedTempo:
            // Only the part after the delay is counted: 10 s with a delay of 4 s gives 6000 ms.
            // Comparing first keeps the difference from falling below zero.
            return step.delay < step.seconds ? 1000.0 * double(step.seconds - step.delay) : 0;
        case StepKind::Processing:
            if (step.process == Process::GainMap) {
                return costs.gainFit * pixels * double(DistinctDoses(description.root).size());
            }
            return step.process == Process::DefectMap ? costs.defectSearch * pixels : 0;
        case StepKind::ProcessingImage: {
            const auto frames = FramesById(description.root);
            double count = 0;
            for (const auto& input : step.inputs) {
                // An input that names no image step adds nothing. Inputs of 3 and 5 frames are
                // charged as 8 frame sums.
                count += frames.count(input) ? frames.at(input) : 0;
            }
            return costs.frameSum * pixels * count;
        }
        default:
            return 0;
    }
}

// Plans one execution of `step` (all its own repetitions) in `round`, which the tree makes
// `repeat` times; `extra` is the share of the lists' own waits (settle times, slots) that
// each leaf run carries. Returns the milliseconds of one execution.
double Plan::Time(const StepDescription& step, unsigned round, double extra, std::uint64_t repeat) {
    // Steps are numbered in the order the tree is walked, parents before children, and lists take
    // a number too. Remaining relies on `done` using the same numbering.
    const std::size_t index = next++;
    if (steps.size() <= index) {
        steps.push_back(PlannedStep{step.place, !IsComposite(step.kind)});
    }
    if (!IsComposite(step.kind)) {
        // A declined step keeps its entry, with no runs, so the indices after it do not shift.
        const std::uint64_t runs = Declines(step) ? 0 : step.length;
        steps[index].runs += repeat * runs;
        steps[index].runTime = LeafTime(step) + extra;
        totalRuns += repeat * runs;
        return double(runs) * (LeafTime(step) + extra);
    }

    // The children's own time and leaf runs in one pass, measured on a copy of the plan.
    const std::uint64_t passes = Passes(step, round);
    // The trial run works on a copy with its own counters, so it leaves this plan's entries and
    // totals alone. The share of the wait has to be known before the children are planned for
    // real.
    Plan probe(*this);
    probe.steps.clear();
    probe.next = 0;
    probe.totalRuns = 0;
    double childTime = 0;
    for (const auto& child : step.steps) {
        childTime += probe.Time(child, round, 0, 1);
    }
    const std::uint64_t runsPerPass = probe.totalRuns;

    // The list's own waits in one pass.
    double wait = 0;
    if (step.kind == StepKind::Dose) {
        wait = description.generator.settleTime;
    }
    if (step.kind == StepKind::TimeGrid && !step.intervals.empty()) {
        // A pass lasts for its slots or for its children's work, whichever is longer, and only the
        // excess is a wait. With intervals of 100 and 300, one child of length 2 and 250 ms of
        // work, the passes wait 0 and 350 ms, on average 175.
        double slots = 0, sum = 0;
        for (const auto& child : step.steps) {
            slots += Waits(child) ? child.length : 0;
        }
        for (unsigned interval : step.intervals) {
            sum += std::max(double(interval) * slots, childTime) - childTime;
        }
        wait = sum / double(step.intervals.size());
    }
    // Spreading the wait over the leaf runs lets Remaining shrink evenly as they finish: 175 ms
    // over 2 runs is 87.5 each. A pass without leaf runs has nothing to carry the wait, and it is
    // dropped.
    const double share = runsPerPass ? wait / double(runsPerPass) : 0;
    double time = 0;
    for (const auto& child : step.steps) {
        // Shares of outer lists add up on the way down, and repeats multiply: a list of 4 passes
        // inside one of 3 runs its children 12 times.
        time += Time(child, round, extra + share, repeat * passes);
    }
    // In the example above, two passes of 250 + 175 ms give 850, the same as the real passes of
    // 250 and 600.
    return double(passes) * time;
}

// Only leaves count, since they already carry the lists' waits. With 10 runs planned, 4 done and
// 120 ms each, 720 ms remain. A step missing from `done` counts as not started, and one that ran
// more often than planned adds nothing, which also keeps the unsigned difference from wrapping.
double Plan::Remaining(const std::vector<std::uint64_t>& done) const {
    double remaining = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].leaf) {
            continue;
        }
        const std::uint64_t ran = i < done.size() ? done[i] : 0;
        if (ran < steps[i].runs) {
            remaining += double(steps[i].runs - ran) * steps[i].runTime;
        }
    }
    return remaining;
}

}  // namespace korvane_run
