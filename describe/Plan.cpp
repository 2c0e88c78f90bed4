// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/Plan.h>

#include <algorithm>
#include <map>
#include <set>

#include "Nominal.h"

namespace korvane::describe {

namespace {

bool Waits(const StepDescription& step) {
    return step.kind != StepKind::Processing && step.kind != StepKind::ProcessingImage;
}

// The frames an image step holds for the processing steps it feeds.
void FramesById(const StepDescription& step, std::map<std::string, unsigned>& frames) {
    if (IsImageStep(step.kind) && !step.id.empty()) {
        frames[step.id] = step.length;
    }
    for (const auto& child : step.steps) {
        FramesById(child, frames);
    }
}

void DistinctDoses(const StepDescription& step, std::set<float>& doses) {
    doses.insert(step.doses.begin(), step.doses.end());
    for (const auto& child : step.steps) {
        DistinctDoses(child, doses);
    }
}

}  // namespace

namespace detail {

unsigned LargestRounds(const StepDescription& step) {
    unsigned rounds = 1;
    if (step.kind == StepKind::ListAll || step.kind == StepKind::ListForGrid) {
        rounds = std::max<unsigned>(rounds, static_cast<unsigned>(step.lengths.size()));
    }
    for (const auto& child : step.steps) {
        rounds = std::max(rounds, LargestRounds(child));
    }
    return rounds;
}

std::uint64_t PassesIn(const StepDescription& step, unsigned round) {
    switch (step.kind) {
        case StepKind::TimeGrid:
            return step.intervals.size();
        case StepKind::Dose:
            return step.doses.size();
        case StepKind::ListAll:
        case StepKind::ListForGrid:
            return step.lengths.empty()
                       ? step.length
                       : step.lengths[std::min<std::size_t>(round, step.lengths.size() - 1)];
        default:
            return step.length;
    }
}

std::uint64_t NominalDuration(const StepDescription& step, unsigned round, unsigned readoutTime,
                              unsigned settleTime) {
    switch (step.kind) {
        case StepKind::XRay:
        case StepKind::Offset:
        case StepKind::Dummy:
        case StepKind::DelayedDummy:
            return Declines(step) ? 0 : std::uint64_t(step.length) * readoutTime;
        case StepKind::Tempo:
            return std::uint64_t(step.length) * std::uint64_t(step.seconds) * 1000;
        case StepKind::DelayedTempo:
            return step.delay < step.seconds ? std::uint64_t(step.length) *
                                                   std::uint64_t(step.seconds - step.delay) * 1000
                                             : 0;
        default:
            break;
    }
    if (!IsComposite(step.kind)) {
        return 0;
    }
    std::uint64_t children = 0;
    for (const auto& child : step.steps) {
        children += NominalDuration(child, round, readoutTime, settleTime);
    }
    if (step.kind == StepKind::TimeGrid) {
        // Each pass takes its slots, or longer when its steps take longer.
        std::uint64_t slots = 0;
        for (const auto& child : step.steps) {
            slots += Waits(child) ? child.length : 0;
        }
        std::uint64_t sum = 0;
        for (unsigned interval : step.intervals) {
            sum += std::max(std::uint64_t(interval) * slots, children);
        }
        return sum;
    }
    const std::uint64_t perPass = children + (step.kind == StepKind::Dose ? settleTime : 0);
    return PassesIn(step, round) * perPass;
}

}  // namespace detail

using detail::NominalDuration;
using detail::PassesIn;

unsigned Rounds(const Description& description) {
    return detail::LargestRounds(description.root);
}

Plan::Plan(const Description& description, const PanelCosts& costs,
           std::shared_ptr<const TreeFigures> tree)
    : description(description), costs(costs), tree(std::move(tree)), recording(false) {}

Plan::Plan(const Description& description, const PanelCosts& costs)
    : description(description), costs(costs) {
    auto figures = std::make_shared<TreeFigures>();
    FramesById(description.root, figures->framesById);
    std::set<float> doses;
    DistinctDoses(description.root, doses);
    figures->distinctDoses = doses.size();
    tree = figures;
    const unsigned rounds = describe::Rounds(description);
    for (unsigned round = 0; round < rounds; ++round) {
        next = 0;
        const std::uint64_t before = totalRuns;
        const double time = Time(description.root, round, 0, 1);
        roundTimes.push_back(time);
        roundRuns.push_back(totalRuns - before);
        totalTime += time;
        roundNominalTimes.push_back(NominalDuration(description.root, round,
                                                    description.panel.readoutTime,
                                                    description.generator.settleTime));
        nominalTime += roundNominalTimes.back();
    }
}

double Plan::FrameTime(StepKind kind) const {
    const double work = kind == StepKind::XRay ? costs.xrayFrame : costs.darkFrame;
    return description.panel.readoutTime + work;
}

std::uint64_t Plan::Passes(const StepDescription& step, unsigned round) const {
    return PassesIn(step, round);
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
            return step.delay < step.seconds ? 1000.0 * double(step.seconds - step.delay) : 0;
        case StepKind::Processing:
            if (step.process == Process::GainMap) {
                return costs.gainFit * double(tree->distinctDoses);
            }
            return step.process == Process::DefectMap ? costs.defectSearch : 0;
        case StepKind::ProcessingImage: {
            double count = 0;
            for (const auto& input : step.inputs) {
                const auto known = tree->framesById.find(input);
                count += known != tree->framesById.end() ? known->second : 0;
            }
            return costs.frameSum * count;
        }
        default:
            return 0;
    }
}

// Plans one execution of `step` (all its own repetitions) in `round`, which the tree makes
// `repeat` times; `extra` is the share of the lists' own waits (settle times, slots) that
// each leaf run carries. Returns the milliseconds of one execution.
double Plan::Time(const StepDescription& step, unsigned round, double extra, std::uint64_t repeat) {
    const std::size_t index = next++;
    if (recording && steps.size() <= index) {
        steps.push_back(PlannedStep{step.place, !IsComposite(step.kind)});
    }
    if (!IsComposite(step.kind)) {
        const std::uint64_t runs = Declines(step) ? 0 : step.length;
        const double runTime = LeafTime(step) + extra;
        if (recording) {
            steps[index].runs += repeat * runs;
            steps[index].runTime = runTime;
        }
        totalRuns += repeat * runs;
        return double(runs) * runTime;
    }

    // The children's own time and leaf runs in one pass, measured by a plan that records
    // no steps.
    const std::uint64_t passes = Passes(step, round);
    Plan probe(description, costs, tree);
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
        double slots = 0, sum = 0;
        for (const auto& child : step.steps) {
            slots += Waits(child) ? child.length : 0;
        }
        for (unsigned interval : step.intervals) {
            sum += std::max(double(interval) * slots, childTime) - childTime;
        }
        wait = sum / double(step.intervals.size());
    }
    const double share = runsPerPass ? wait / double(runsPerPass) : 0;
    double time = 0;
    for (const auto& child : step.steps) {
        time += Time(child, round, extra + share, repeat * passes);
    }
    return double(passes) * time;
}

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

}  // namespace korvane::describe
