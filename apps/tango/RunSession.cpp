// SPDX-License-Identifier: MIT
#include "RunSession.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <korvane-seq/korvane-seq.h>

namespace korvane::tango {

namespace {

// How often a cancel is repeated while the run goes on.
constexpr std::chrono::milliseconds cancelRepeat{200};

// Runs inside the constructor's initializer list, which calls instance.panel->Costs() right after
// it. An empty panel therefore has to become an exception here, before it is dereferenced.
PanelInstance MakePanel(const PanelFactory& factory, const describe::Description& description,
                        const std::string& device) {
    PanelInstance instance = factory(PanelSetup{device, description});
    if (!instance.panel) {
        throw std::runtime_error("the panel factory made no panel for " + device);
    }
    return instance;
}

// Rounds half away from zero and clamps to the range of To. For unsigned short, 12.5 becomes 13,
// -3.2 becomes 0 and 70000 becomes 65535.
template <class To, class From>
std::vector<To> Rounded(const std::vector<From>& map) {
    std::vector<To> out(map.size());
    const double low = double(std::numeric_limits<To>::min());
    const double high = double(std::numeric_limits<To>::max());
    std::transform(map.begin(), map.end(), out.begin(), [&](From value) {
        const double v = double(value);
        // NaN is tested first because clamp would let it through, and converting NaN to an integer
        // is undefined.
        return std::isnan(v) ? To(0) : To(std::clamp(std::round(v), low, high));
    });
    return out;
}

}  // namespace

const char* OutcomeText(describe::Outcome outcome) {
    return outcome == describe::Outcome::NotRun ? "none" : describe::OutcomeName(outcome);
}

// Members initialize in their declared order: the description is copied first, then the panel is
// made from that copy, then the plan from the panel's costs. Reordering them in the header would
// break this. this->description names the copy that lives as long as the session, not the
// parameter of the same name.
RunSession::RunSession(const describe::Description& description, const PanelFactory& factory,
                       const std::string& device)
    : device(device),
      description(description),
      instance(MakePanel(factory, this->description, device)),
      plan(this->description, instance.panel->Costs()) {
    tree = std::make_unique<describe::Tree>(this->description, *instance.panel);
    tree->SeedEstimates(plan);
}

RunSession::~RunSession() {
    // Not joinable when Start was never called or Finish has already joined.
    if (runThread.joinable()) {
        CancelUntilEnded();
        runThread.join();
    }
    // The tree was built on *instance.panel, so it goes before stop is called and before the panel
    // is destroyed with the members.
    tree.reset();
    if (instance.stop) {
        instance.stop();
    }
}

// Needs a started run: only the run thread sets finished, so without one this loop would not end.
void RunSession::CancelUntilEnded() {
    while (!finished) {
        Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

RunResult RunSession::CancelAndFinish() {
    CancelUntilEnded();
    return Finish();
}

void RunSession::Start() {
    // Set before the thread exists, so Progress can read it without a lock.
    started = std::chrono::steady_clock::now();
    runThread = std::thread([this] {
        ending = tree->Run(plan);
        endedAfter = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
        // Stored last, so whoever sees finished as true also sees endedAfter set.
        finished = true;
    });
}

void RunSession::Cancel() {
    cancelRequested = true;
    lastCancel = std::chrono::steady_clock::now().time_since_epoch().count();
    tree->Records().CancelRequested();
    tree->Root().Cancel();
}

// Sends at most one cancel per call, and it has to be called repeatedly to have an effect. After a
// Cancel at 1000 ms, a call at 1150 does nothing; one at 1200 cancels and moves lastCancel, so the
// next is due at 1400.
void RunSession::KeepCanceling() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto since = now - std::chrono::steady_clock::duration(lastCancel.load());
    if (cancelRequested && !finished && since >= cancelRepeat) {
        lastCancel = now.count();
        tree->Root().Cancel();
    }
}

void RunSession::Reset() {
    tree->Root().Reset();
}

void RunSession::Resume() {
    tree->Root().Resume();
}

void RunSession::Pause() {
    tree->Root().Pause();
}

void RunSession::Continue() {
    tree->Root().Continue();
}

RunProgress RunSession::Progress() const {
    RunProgress progress;
    // Steps count once they ended, as the runner's progress counts them.
    const describe::Activity activity = tree->Records().CurrentActivity();
    const std::vector<std::uint64_t>& done = activity.ended;
    for (std::size_t i = 0; i < done.size() && i < plan.Steps().size(); ++i) {
        // Only leaves add to the count; a step that contains others would otherwise be counted on
        // top of them.
        if (plan.Steps()[i].leaf) {
            progress.stepsDone += std::int64_t(done[i]);
        }
    }
    progress.stepsTotal = std::int64_t(plan.TotalRuns());
    // Stays -1 until the run ends, then freezes the elapsed time: 2500000 gives 2.5 s. It is
    // loaded once so that the test and the value agree.
    const std::int64_t ended = endedAfter.load();
    progress.elapsed =
        ended >= 0
            ? double(ended) / 1e6
            : std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.remaining = plan.Remaining(done) / 1000.0;
    progress.paused = tree->Root().GetPausedTime() / 1000.0;
    const long step = activity.step;
    // A negative step means none is current, and currentStep stays empty.
    if (step >= 0) {
        const describe::StepInfo& info = tree->Records().Step(static_cast<unsigned>(step));
        progress.currentStep = info.place + " (" + describe::KindName(info.kind) + ")";
    }
    return progress;
}

RunResult RunSession::Finish() {
    // The join comes first because ending is a plain member written by the run thread. A second
    // call would throw, as the thread is no longer joinable.
    runThread.join();
    RunResult result;
    result.outcome = ending.outcome;
    result.errorText = ending.errorText;
    result.errorCode = ending.errorCode;
    result.processingFailure = ending.processingFailure;
    result.progress = Progress();
    result.width = description.width;
    result.height = description.height;
    // The maps belong to the panel, so the result takes copies that outlive the session.
    if (instance.maps) {
        result.offsetMap = Rounded<unsigned short>(instance.maps->OffsetMap());
        result.gainMap = instance.maps->GainMap();
        result.defectMap = instance.maps->DefectMap();
    }
    // Built last, from the fields filled above.
    result.report = ReportJson(result);
    return result;
}

std::string RunSession::DryRunJson() const {
    // The qualifier is needed: the member of the same name hides the free function.
    return tango::DryRunJson(description, plan);
}

}  // namespace korvane::tango
