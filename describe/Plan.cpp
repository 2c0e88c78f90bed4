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

// What planning needs of the whole tree, found in one walk: the frames each image step
// holds for the processing steps it feeds, the distinct doses, the number of steps and the
// rounds (as LargestRounds).
struct Gathered {
    std::map<std::string, unsigned> frames;
    std::set<float> doses;
    std::size_t steps = 0;
    unsigned rounds = 1;

    void Gather(const StepDescription& step) {
        ++steps;
        if (IsImageStep(step.kind) && !step.id.empty()) {
            frames[step.id] = step.length;
        }
        if (step.kind == StepKind::ListAll || step.kind == StepKind::ListForGrid) {
            rounds = std::max<unsigned>(rounds, static_cast<unsigned>(step.lengths.size()));
        }
        doses.insert(step.doses.begin(), step.doses.end());
        for (const auto& child : step.steps) {
            Gather(child);
        }
    }
};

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

std::uint64_t OwnDuration(const StepDescription& step, unsigned round, unsigned readoutTime,
                          unsigned settleTime, const ChildDurations& children) {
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
    if (step.kind == StepKind::TimeGrid) {
        // Each pass takes its slots, or longer when its steps take longer.
        std::uint64_t sum = 0;
        for (unsigned interval : step.intervals) {
            sum += std::max(std::uint64_t(interval) * children.slots, children.sum);
        }
        return sum;
    }
    const std::uint64_t perPass = children.sum + (step.kind == StepKind::Dose ? settleTime : 0);
    return PassesIn(step, round) * perPass;
}

void ChildDurations::Add(const StepDescription& child, std::uint64_t duration) {
    sum += duration;
    slots += Waits(child) ? child.length : 0;
}

std::uint64_t NominalDuration(const StepDescription& step, unsigned round, unsigned readoutTime,
                              unsigned settleTime) {
    ChildDurations children;
    for (const auto& child : step.steps) {
        children.Add(child, NominalDuration(child, round, readoutTime, settleTime));
    }
    return OwnDuration(step, round, readoutTime, settleTime, children);
}

}  // namespace detail

using detail::ChildDurations;
using detail::OwnDuration;
using detail::PassesIn;

unsigned Rounds(const Description& description) {
    return detail::LargestRounds(description.root);
}

// A list spreads its own waits in a pass (settle times, the slots' idle time) over the
// leaf runs of the pass: that share needs the time of one pass of its children without
// any outer share, which depends on the shares of the lists below. Found once per list,
// children first, these figures let the plan of a round walk the tree once more. Only a
// list with a share of its own walks its subtree again to find its time, so a step is
// walked at most once more for each list above it.
struct Plan::RoundFigures {
    RoundFigures(const Plan& plan, unsigned round, std::size_t steps)
        : plan(plan),
          round(round),
          runs(steps),
          alone(steps),
          share(steps),
          end(steps),
          nominal(steps) {}

    // Surveys `step`, the step of index `index` in run order (the index of Steps());
    // returns the index after its subtree.
    std::size_t Survey(const StepDescription& step, std::size_t index) {
        const unsigned readoutTime = plan.description.panel.readoutTime;
        const unsigned settleTime = plan.description.generator.settleTime;
        if (!IsComposite(step.kind)) {
            runs[index] = Declines(step) ? 0 : step.length;
            alone[index] = double(runs[index]) * (plan.LeafTime(step) + 0.0);
            end[index] = index + 1;
            nominal[index] = OwnDuration(step, round, readoutTime, settleTime, ChildDurations());
            return end[index];
        }
        const std::uint64_t passes = plan.Passes(step, round);
        double childTime = 0;
        std::uint64_t runsPerPass = 0;
        ChildDurations durations;
        std::size_t child = index + 1;
        for (const auto& each : step.steps) {
            const std::size_t at = child;
            child = Survey(each, at);
            childTime += alone[at];
            runsPerPass += runs[at];
            durations.Add(each, nominal[at]);
        }
        end[index] = child;
        nominal[index] = OwnDuration(step, round, readoutTime, settleTime, durations);
        share[index] = Share(step, childTime, runsPerPass);
        runs[index] = passes * runsPerPass;
        alone[index] = Value(step, index, 0);
        return child;
    }

    // The milliseconds of one execution of a surveyed `step` when each leaf run carries
    // `extra` of the outer lists' waits.
    double Value(const StepDescription& step, std::size_t index, double extra) const {
        if (!IsComposite(step.kind)) {
            return double(runs[index]) * (plan.LeafTime(step) + extra);
        }
        const double inner = extra + share[index];
        double time = 0;
        std::size_t child = index + 1;
        for (const auto& each : step.steps) {
            time += inner == 0 ? alone[child] : Value(each, child, inner);
            child = end[child];
        }
        return double(plan.Passes(step, round)) * time;
    }

    // The list's own waits in one pass, for each leaf run of the pass.
    double Share(const StepDescription& step, double childTime, std::uint64_t runsPerPass) const {
        double wait = 0;
        if (step.kind == StepKind::Dose) {
            wait = plan.description.generator.settleTime;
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
        return runsPerPass ? wait / double(runsPerPass) : 0;
    }

    const Plan& plan;
    const unsigned round;
    std::vector<std::uint64_t> runs;     // leaf runs of one execution
    std::vector<double> alone;           // milliseconds of one execution, no outer share
    std::vector<double> share;           // composite: its waits per leaf run of a pass
    std::vector<std::size_t> end;        // the index after the step's subtree
    std::vector<std::uint64_t> nominal;  // NominalDuration of the step in the round
};

Plan::Plan(const Description& description, const PanelCosts& costs)
    : description(description), costs(costs) {
    Gathered gathered;
    gathered.Gather(description.root);
    auto figures = std::make_shared<TreeFigures>();
    figures->framesById = std::move(gathered.frames);
    figures->distinctDoses = gathered.doses.size();
    tree = figures;
    steps.reserve(gathered.steps);
    for (unsigned round = 0; round < gathered.rounds; ++round) {
        RoundFigures planned(*this, round, gathered.steps);
        planned.Survey(description.root, 0);
        next = 0;
        const std::uint64_t before = totalRuns;
        const double time = Time(description.root, planned, 0, 1);
        roundTimes.push_back(time);
        roundRuns.push_back(totalRuns - before);
        totalTime += time;
        roundNominalTimes.push_back(planned.nominal.front());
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

// Plans one execution of `step` (all its own repetitions) in the round of `round`, which
// the tree makes `repeat` times; `extra` is the share of the lists' own waits (settle
// times, slots) that each leaf run carries. Returns the milliseconds of one execution.
double Plan::Time(const StepDescription& step, const RoundFigures& round, double extra,
                  std::uint64_t repeat) {
    const std::size_t index = next++;
    if (steps.size() <= index) {
        steps.push_back(PlannedStep{step.place, !IsComposite(step.kind)});
    }
    if (!IsComposite(step.kind)) {
        const std::uint64_t runs = Declines(step) ? 0 : step.length;
        const double runTime = LeafTime(step) + extra;
        steps[index].runs += repeat * runs;
        steps[index].runTime = runTime;
        totalRuns += repeat * runs;
        return double(runs) * runTime;
    }
    const std::uint64_t passes = Passes(step, round.round);
    const double share = round.share[index];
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
