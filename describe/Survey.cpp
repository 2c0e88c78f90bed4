// SPDX-License-Identifier: MIT
#include "Survey.h"

#include <algorithm>

#include "Nominal.h"
#include "RunChecks.h"

namespace korvane::describe::detail {

// Works out the figures of a step tree in one depth-first walk. SurveySteps hands the root to a
// Surveyor, whose Visit runs the checks of a step, recurses into its children, gathers their
// results in a ChildFigures and derives the step's own Figures from it. Findings that concern the
// whole tree, such as doses, rounds and first faults, go straight into the shared Survey; figures
// that a parent has to multiply by its passes travel up as return values. Step counts and nominal
// times stop at 2^62, so a huge description cannot wrap them round to a small number.
std::uint64_t Saturating(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t cap = std::uint64_t(1) << 62;
    // Dividing finds the overflow before the product is formed: for a = 2^40 and b = 2^30 the
    // quotient is 2^22, b is larger, and the cap is returned.
    if (a != 0 && b > cap / a) {
        return cap;
    }
    return std::min(a * b, cap);
}

std::uint64_t Passes(const StepDescription& step) {
    switch (step.kind) {
        case StepKind::TimeGrid:
            return step.intervals.size();
        case StepKind::Dose:
            return step.doses.size();
        case StepKind::ListAll:
        case StepKind::ListForGrid: {
            unsigned largest = 0;
            for (unsigned n : step.lengths) {
                largest = std::max(largest, n);
            }
            return largest;
        }
        default:
            return std::max(step.length, 1u);
    }
}

namespace {

// Two capped values add up to at most 2^63, which fits in 64 bits, so Add can sum first and clip
// afterwards.
constexpr std::uint64_t cap = std::uint64_t(1) << 62;

bool Waits(const StepDescription& step) {
    return step.kind != StepKind::Processing && step.kind != StepKind::ProcessingImage;
}

// The figures of one step, its subtree included.
struct Figures {
    std::uint64_t steps = 0;     // leaf runs by the nominal counts, capped
    std::uint64_t time = 0;      // nominal milliseconds, frames at a second, capped
    std::uint64_t duration = 0;  // milliseconds of round 0 by the description's own times
    std::uint64_t frames = 0;    // frames reserved by image steps
};

// What a composite gathers from its children, in their order.
struct ChildFigures {
    std::uint64_t steps = 0;      // capped sum
    std::uint64_t time = 0;       // capped sum
    std::uint64_t gridSlots = 0;  // leaf runs of the children that wait for a slot
    std::uint64_t gridTime = 0;   // plain sum of the times
    ChildDurations durations;
    std::uint64_t frames = 0;

    void Add(const StepDescription& child, const Figures& of) {
        steps = std::min(steps + of.steps, cap);
        time = std::min(time + of.time, cap);
        gridSlots += Waits(child) ? of.steps : 0;
        gridTime += of.time;
        durations.Add(child, of.duration);
        frames += of.frames;
    }
};

std::uint64_t NominalTimeOf(const StepDescription& step, const ChildFigures& children) {
    switch (step.kind) {
        case StepKind::XRay:
        case StepKind::Offset:
            return Saturating(step.length, 1000);
        case StepKind::Tempo:
        case StepKind::DelayedTempo:
            return Saturating(step.length, Saturating(std::uint64_t(step.seconds), 1000));
        case StepKind::TimeGrid: {
            std::uint64_t grid = 0;
            for (unsigned interval : step.intervals) {
                grid = std::min(grid + interval, std::uint64_t(1) << 40);
            }
            // Intervals of 100 and 50 ms with three waiting child runs need 150 × 3 = 450 ms, but
            // children whose own times come to 2000 ms stretch the result to 2000.
            return std::max(Saturating(grid, children.gridSlots), children.gridTime);
        }
        default:
            return IsComposite(step.kind) ? Saturating(Passes(step), children.time) : 0;
    }
}

// Once a fault is held the check is no longer called, so the one kept is the first in visit order.
// Exceptions other than Fault pass through and end the survey.
template <class Check>
void Keep(std::optional<Fault>& first, Check check) {
    if (first) {
        return;
    }
    try {
        check();
    } catch (const Fault& fault) {
        first = fault;
    }
}

class Surveyor {
public:
    Surveyor(unsigned readoutTime, unsigned settleTime,
             const std::function<void(const StepDescription&)>& checkStep, Survey& survey)
        : readoutTime(readoutTime), settleTime(settleTime), checkStep(checkStep), survey(survey) {}

    // The depth of the tree is bounded by Limits::maxDepth: the recursion is too.
    Figures Visit(const StepDescription& step) {
        // The checks come before the recursion, so a parent's fault is found ahead of its
        // children's. A fault in one check stops neither the other two nor the walk.
        Keep(survey.stepFault, [&] { checkStep(step); });
        Keep(survey.countFault, [&] { CheckOwnCounts(step); });
        Keep(survey.declineFault, [&] { CheckDeclinesOfChildren(step); });
        if (step.kind == StepKind::ListAll || step.kind == StepKind::ListForGrid) {
            survey.rounds = std::max<unsigned>(survey.rounds, unsigned(step.lengths.size()));
        }
        survey.doses.insert(step.doses.begin(), step.doses.end());
        survey.gainSteps = survey.gainSteps || step.process == Process::GainPoint ||
                           step.process == Process::GainMap;

        ChildFigures children;
        for (const auto& child : step.steps) {
            children.Add(child, Visit(child));
        }
        Figures figures;
        // A list of length 3 over leaf steps of 4 and 2 runs gives 3 × 6 = 18.
        figures.steps =
            IsComposite(step.kind) ? Saturating(Passes(step), children.steps) : step.length;
        figures.time = NominalTimeOf(step, children);
        figures.duration = OwnDuration(step, 0, readoutTime, settleTime, children.durations);
        // Frames are summed without the passes: an image step reserves its length once, however
        // often its parents repeat it.
        figures.frames = IsImageStep(step.kind) ? step.length : children.frames;
        return figures;
    }

private:
    const unsigned readoutTime;
    const unsigned settleTime;
    const std::function<void(const StepDescription&)>& checkStep;
    Survey& survey;
};

}  // namespace

Survey SurveySteps(const StepDescription& root, unsigned readoutTime, unsigned settleTime,
                   const std::function<void(const StepDescription&)>& checkStep) {
    Survey survey;
    const Figures figures = Surveyor(readoutTime, settleTime, checkStep, survey).Visit(root);
    survey.nominalSteps = figures.steps;
    survey.nominalTime = figures.time;
    survey.firstRoundDuration = figures.duration;
    survey.reservedFrames = figures.frames;
    return survey;
}

}  // namespace korvane::describe::detail
