// SPDX-License-Identifier: MIT
#include "RunProgress.h"

#include <algorithm>

namespace korvane_run {

namespace {

// The plan's time of the step that will end next: the leaf under way, or the first leaf
// below a waiting composite that has runs left. 0 when there is none.
double NextRunTime(const Plan& plan, const Recorder& recorder, const Activity& activity) {
    const auto& steps = plan.Steps();
    const auto at = static_cast<std::size_t>(activity.step);
    if (activity.step < 0 || at >= steps.size()) {
        return 0;
    }
    if (activity.leaf) {
        return steps[at].runTime;
    }
    const unsigned depth = recorder.Step(static_cast<unsigned>(at)).depth;
    for (std::size_t i = at + 1; i < steps.size() && recorder.Step(unsigned(i)).depth > depth;
         ++i) {
        const std::uint64_t ended = i < activity.ended.size() ? activity.ended[i] : 0;
        if (steps[i].leaf && ended < steps[i].runs) {
            return steps[i].runTime;
        }
    }
    return 0;
}

}  // namespace

std::string StepUnderWay(const Recorder& recorder, long step, bool leaf) {
    if (step < 0) {
        return "";
    }
    const StepInfo& info = recorder.Step(static_cast<unsigned>(step));
    std::string text = info.place + " (" + KindName(info.kind) + ")";
    if (!leaf && info.kind == StepKind::TimeGrid) {
        text += ", waiting for a slot";
    } else if (!leaf && info.kind == StepKind::Dose) {
        text += ", waiting for the dose";
    }
    return text;
}

ProgressState MeasureProgress(const Plan& plan, const Recorder& recorder, unsigned round,
                              unsigned rounds, double elapsed) {
    const Activity activity = recorder.CurrentActivity();
    ProgressState state;
    for (std::size_t i = 0; i < activity.ended.size() && i < plan.Steps().size(); ++i) {
        if (plan.Steps()[i].leaf) {
            state.done += activity.ended[i];
        }
    }
    state.total = plan.TotalRuns();
    state.round = round;
    state.rounds = rounds;
    state.elapsed = elapsed;
    // The step under way has taken the time since the last one ended (its slot wait
    // included), at most its planned time.
    // Time held by a pause does not count.
    const double taken =
        std::min(std::max(0.0, activity.sinceLastEndMs - activity.pausedSinceLastEndMs),
                 NextRunTime(plan, recorder, activity));
    state.remaining = std::max(0.0, plan.Remaining(activity.ended) - taken);
    state.paused = activity.paused;
    state.heldMs = activity.heldMs;
    state.pausedMs = activity.pausedMs;
    if (activity.step >= 0) {
        const StepInfo& info = recorder.Step(static_cast<unsigned>(activity.step));
        state.step = info.place;
        state.stepKind = KindName(info.kind);
        state.stepText = StepUnderWay(recorder, activity.step, activity.leaf);
    }
    return state;
}

}  // namespace korvane_run
