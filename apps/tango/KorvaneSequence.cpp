// SPDX-License-Identifier: MIT
#include "KorvaneSequence.h"

#include <algorithm>
#include <chrono>

#include "KorvaneSequenceClass.h"

namespace korvane::tango {

namespace {

// How often the watcher samples a run's progress.
constexpr std::chrono::milliseconds watchTick{5};
// The most StepsDone events one sample pushes (a push takes some microseconds): each push
// holds the device's monitor, so a run of steps far shorter than a tick (20 µs on average)
// has its older values left out rather than a command kept waiting.
constexpr std::int64_t maxStepEventsPerTick = 256;

[[noreturn]] void Refuse(const std::string& reason, const std::string& text,
                         const std::string& origin) {
    Tango::Except::throw_exception(reason, text, origin);
}

// "line:column: where: message", without the parts the fault has not.
std::string PlaceAndMessage(const describe::DescriptionError& error) {
    std::string text;
    if (error.line() > 0) {
        text = std::to_string(error.line()) + ":" + std::to_string(error.column()) + ": ";
    }
    if (!error.where().empty()) {
        text += error.where() + ": ";
    }
    return text + error.message();
}

std::string Summary(const RunResult& result) {
    using describe::Outcome;
    switch (result.outcome) {
        case Outcome::Completed:
            return "the last run completed: " + std::to_string(result.progress.stepsDone) +
                   " steps";
        case Outcome::Canceled:
            return "the last run was canceled: " + result.errorText;
        case Outcome::Failed:
            return "the last run failed: " + result.errorText + " (code " +
                   std::to_string(result.errorCode) + ")";
        case Outcome::Stopped:
            return "the last run stopped: " + (result.processingFailure.empty()
                                                   ? std::string("a step returned false")
                                                   : result.processingFailure);
        case Outcome::Incomplete:
            return "the last run ended incomplete: " + std::to_string(result.progress.stepsDone) +
                   " of " + std::to_string(result.progress.stepsTotal) + " planned steps ran";
        case Outcome::NotRun:
            break;
    }
    return "no run yet";
}

// Holds a Tango monitor, as a thread of Tango's does, from a thread of our own.
class MonitorHold {
public:
    explicit MonitorHold(Tango::TangoMonitor& monitor) : monitor(monitor) { monitor.get_monitor(); }
    ~MonitorHold() { monitor.rel_monitor(); }
    MonitorHold(const MonitorHold&) = delete;
    MonitorHold& operator=(const MonitorHold&) = delete;

private:
    omni_thread::ensure_self self;  // before the monitor: it needs an omni_thread
    Tango::TangoMonitor& monitor;
};

}  // namespace

KorvaneSequence::KorvaneSequence(Tango::DeviceClass* deviceClass, const std::string& name)
    : TANGO_BASE_CLASS(deviceClass, name.c_str()) {
    init_device();
}

KorvaneSequence::~KorvaneSequence() {
    delete_device();
}

void KorvaneSequence::init_device() {
    stopping = false;
    ReadProperties();
    set_change_event("State", true, false);
    set_change_event("StepsDone", true, false);
    set_change_event("Outcome", true, false);
    set_state(Tango::ON);
    set_status(loaded ? "ready; " + Summary(last) : "ready; no description loaded");
}

void KorvaneSequence::delete_device() {
    StopRun();
}

// Ends a run under way (Init, or the server's end): the session cancels it and waits for
// it, and its result is kept without events. The watcher leaves without publishing.
// The cancel comes first: a watcher that was already waiting for the monitor, which the
// caller holds, leaves only once that wait times out, and the run must not go on to its
// end meanwhile.
void KorvaneSequence::StopRun() {
    {
        const std::lock_guard<std::mutex> lock(sessionEnd);
        if (session) {
            session->Cancel();
        }
    }
    stopping = true;
    wake.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
    if (session) {
        last = session->CancelAndFinish();
        progress = last.progress;
        progress.currentStep.clear();
        outcomeText = OutcomeText(last.outcome);
        session.reset();
    }
}

void KorvaneSequence::ReadProperties() {
    width = 0;
    height = 0;
    seed.reset();
    if (!Tango::Util::_UseDb) {
        return;
    }
    Tango::DbData data;
    data.emplace_back("Width");
    data.emplace_back("Height");
    data.emplace_back("Seed");
    get_db_device()->get_property(data);
    Tango::DevULong value = 0;
    if (!data[0].is_empty() && (data[0] >> value)) {
        width = value;
    }
    if (!data[1].is_empty() && (data[1] >> value)) {
        height = value;
    }
    Tango::DevULong64 seedValue = 0;
    if (!data[2].is_empty() && (data[2] >> seedValue)) {
        seed = seedValue;
    }
}

// The description with the device's properties applied; throws DevFailed with the place
// of the first fault.
describe::Description KorvaneSequence::Prepared(const std::string& text) const {
    try {
        describe::Description description = describe::Load(text, "");
        if (width || height) {
            const unsigned long long w = width ? width : description.width;
            const unsigned long long h = height ? height : description.height;
            describe::CheckFrameSize(w, h, "the device properties Width and Height");
            description.width = static_cast<unsigned>(w);
            description.height = static_cast<unsigned>(h);
        }
        if (seed) {
            description.seed = *seed;
        }
        describe::CheckSizeDependent(description);
        return description;
    } catch (const describe::DescriptionError& error) {
        Refuse("KorvaneSequence_BadDescription", PlaceAndMessage(error), "KorvaneSequence::Load");
    }
}

bool KorvaneSequence::IsIdle() {
    const Tango::DevState state = get_state();
    return state == Tango::ON || state == Tango::FAULT;
}

bool KorvaneSequence::IsRunning() {
    return get_state() == Tango::RUNNING;
}

bool KorvaneSequence::IsUnderWay() {
    const Tango::DevState state = get_state();
    return state == Tango::RUNNING || state == Tango::STANDBY;
}

void KorvaneSequence::Load(const std::string& text) {
    describe::Description description = Prepared(text);
    const describe::Plan plan(description);
    loaded = std::move(description);
    loadedText = text;
    progress = RunProgress{};
    progress.stepsTotal = std::int64_t(plan.TotalRuns());
    progress.remaining = plan.TotalTime() / 1000.0;
    set_state(Tango::ON);
    set_status("ready; loaded " +
               (loaded->name.empty() ? std::string("a description") : "\"" + loaded->name + "\"") +
               ", " + std::to_string(plan.TotalRuns()) + " steps; " + Summary(last));
    push_change_event("State");
}

void KorvaneSequence::Start() {
    if (!loaded) {
        Refuse("KorvaneSequence_NoDescription", "no description loaded: call Load first",
               "KorvaneSequence::Start");
    }
    if (watcher.joinable()) {
        watcher.join();  // the watcher of the last run, which has published and left
    }
    try {
        session = std::make_unique<RunSession>(
            *loaded, static_cast<KorvaneSequenceClass*>(get_device_class())->Factory(), get_name());
    } catch (const std::exception& error) {
        Refuse("KorvaneSequence_CannotBuild", std::string("cannot build the run: ") + error.what(),
               "KorvaneSequence::Start");
    }
    progress = session->Progress();
    session->Start();
    stopping = false;
    pushedSteps = -1;
    // The outcome and the error are of the run under way from now on; the report and the
    // maps stay those of the last run until this one ends.
    last.outcome = describe::Outcome::NotRun;
    last.errorText.clear();
    last.errorCode = 0;
    last.processingFailure.clear();
    outcomeText = OutcomeText(last.outcome);
    set_state(Tango::RUNNING);
    set_status("running \"" + loaded->name + "\"");
    push_change_event("State");
    pushedOutcomeValue = const_cast<char*>(outcomeText.c_str());
    push_change_event("Outcome", &pushedOutcomeValue);
    watcher = std::thread([this] { Watch(); });
}

void KorvaneSequence::Cancel() {
    session->Cancel();
}

void KorvaneSequence::Reset() {
    session->Reset();
}

void KorvaneSequence::Resume() {
    session->Resume();
}

// STANDBY lasts until Continue or the run's end: Publish sets ON or FAULT whatever the
// pause, so a run cancelled in a pause ends as any cancelled run does.
void KorvaneSequence::Pause() {
    session->Pause();
    set_state(Tango::STANDBY);
    set_status("paused \"" + loaded->name + "\"");
    push_change_event("State");
}

void KorvaneSequence::Continue() {
    session->Continue();
    if (get_state() == Tango::STANDBY) {
        set_state(Tango::RUNNING);
        set_status("running \"" + loaded->name + "\"");
        push_change_event("State");
    }
}

std::string KorvaneSequence::DryRun() {
    if (session) {
        return session->DryRunJson();
    }
    if (!loaded) {
        Refuse("KorvaneSequence_NoDescription", "no description loaded: call Load first",
               "KorvaneSequence::DryRun");
    }
    try {
        const PanelFactory& factory =
            static_cast<KorvaneSequenceClass*>(get_device_class())->Factory();
        PanelInstance instance = factory(PanelSetup{get_name(), *loaded});
        const describe::Plan plan(
            *loaded, instance.panel ? instance.panel->Costs() : describe::PanelCosts{});
        if (instance.stop) {
            instance.stop();
        }
        return DryRunJson(*loaded, plan);
    } catch (const std::exception& error) {
        Refuse("KorvaneSequence_CannotBuild", std::string("cannot make the panel: ") + error.what(),
               "KorvaneSequence::DryRun");
    }
}

// Samples the run every tick: pushes the StepsDone values since the last push, repeats a cancel,
// and publishes the result once the run has ended. Each push holds the device's monitor, as a
// thread of Tango's would.
void KorvaneSequence::Watch() {
    while (!stopping) {
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait_for(lock, watchTick, [this] { return stopping.load(); });
        }
        if (stopping) {
            return;
        }
        session->KeepCanceling();
        const bool ended = session->Finished();
        const RunProgress now = session->Progress();
        if (!ended && now.stepsDone == pushedSteps) {
            continue;
        }
        try {
            MonitorHold hold(get_dev_monitor());
            if (stopping) {
                return;
            }
            PushStepsDone(now.stepsDone);
            if (ended) {
                Publish(session->Finish());
                const std::lock_guard<std::mutex> lock(sessionEnd);
                session.reset();
                return;
            }
        } catch (const Tango::DevFailed&) {
            // The monitor was not free in time (a long command): try again next tick.
        }
    }
}

// Under the monitor: pushes each StepsDone value after the one pushed last, up to `done`
// (the newest maxStepEventsPerTick of them when the run got further ahead).
void KorvaneSequence::PushStepsDone(std::int64_t done) {
    std::int64_t next = done < pushedSteps ? done : pushedSteps + 1;
    next = std::max(next, done - maxStepEventsPerTick + 1);
    for (; next <= done; ++next) {
        pushedSteps = next;
        pushedStepsValue = next;
        push_change_event("StepsDone", &pushedStepsValue);
    }
}

// Under the monitor: the result becomes the attributes' values, then the events go out.
void KorvaneSequence::Publish(RunResult result) {
    last = std::move(result);
    progress = last.progress;
    progress.currentStep.clear();
    outcomeText = OutcomeText(last.outcome);
    const bool fault =
        last.outcome == describe::Outcome::Failed || last.outcome == describe::Outcome::Stopped;
    set_state(fault ? Tango::FAULT : Tango::ON);
    set_status(Summary(last));
    PushStepsDone(progress.stepsDone);
    pushedOutcomeValue = const_cast<char*>(outcomeText.c_str());
    push_change_event("Outcome", &pushedOutcomeValue);
    push_change_event("State");
}

void KorvaneSequence::read_attr_hardware(std::vector<long>& /*attributes*/) {
    if (session) {
        progress = session->Progress();
    }
}

void KorvaneSequence::ReadAttribute(Tango::Attribute& attribute) {
    const std::string& name = attribute.get_name();
    const auto text = [](const std::string& value) { return const_cast<char*>(value.c_str()); };
    if (name == "StepsDone") {
        stepsDoneValue = progress.stepsDone;
        attribute.set_value(&stepsDoneValue);
    } else if (name == "StepsTotal") {
        stepsTotalValue = progress.stepsTotal;
        attribute.set_value(&stepsTotalValue);
    } else if (name == "ElapsedTime") {
        elapsedValue = progress.elapsed;
        attribute.set_value(&elapsedValue);
    } else if (name == "RemainingTime") {
        remainingValue = progress.remaining;
        attribute.set_value(&remainingValue);
    } else if (name == "PausedTime") {
        pausedValue = progress.paused;
        attribute.set_value(&pausedValue);
    } else if (name == "ErrorCode") {
        errorCodeValue = last.errorCode;
        attribute.set_value(&errorCodeValue);
    } else if (name == "Outcome") {
        outcomeValue = text(outcomeText);
        attribute.set_value(&outcomeValue);
    } else if (name == "CurrentStep") {
        currentStepValue = text(progress.currentStep);
        attribute.set_value(&currentStepValue);
    } else if (name == "LastError") {
        lastErrorValue = text(last.errorText.empty() ? last.processingFailure : last.errorText);
        attribute.set_value(&lastErrorValue);
    } else if (name == "Report") {
        reportValue = text(last.report);
        attribute.set_value(&reportValue);
    } else if (name == "Description") {
        descriptionValue = text(loadedText);
        attribute.set_value(&descriptionValue);
    } else if (name == "OffsetMap") {
        const bool has = !last.offsetMap.empty();
        attribute.set_value(last.offsetMap.data(), has ? long(last.width) : 0,
                            has ? long(last.height) : 0);
    } else if (name == "GainMap") {
        const bool has = !last.gainMap.empty();
        attribute.set_value(last.gainMap.data(), has ? long(last.width) : 0,
                            has ? long(last.height) : 0);
    } else if (name == "DefectMap") {
        const bool has = !last.defectMap.empty();
        attribute.set_value(last.defectMap.data(), has ? long(last.width) : 0,
                            has ? long(last.height) : 0);
    }
}

}  // namespace korvane::tango
