// SPDX-License-Identifier: MIT
// The Tango device of one panel: loads a description, runs it on a RunSession and
// publishes its progress and its results. States: ON (ready), RUNNING (a run under way),
// STANDBY (the run under way is paused), FAULT (the last run failed; Status says why).
// Change events are pushed by the device itself for State, StepsDone (each value the
// watcher sees, sampled every few ms) and Outcome.
//
// Threads: commands and attribute reads come on Tango's threads, serialised by the
// device's monitor. While a run goes on, a watcher thread of the device samples the
// progress, pushes the events and publishes the result, each time under the monitor; the
// run itself (the RunSession's run thread) never takes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tango.h>

#include "RunSession.h"

namespace korvane::tango {

class KorvaneSequence : public TANGO_BASE_CLASS {
public:
    KorvaneSequence(Tango::DeviceClass* deviceClass, const std::string& name);
    ~KorvaneSequence() override;
    KorvaneSequence(const KorvaneSequence&) = delete;
    KorvaneSequence& operator=(const KorvaneSequence&) = delete;

    void init_device() override;
    void delete_device() override;
    void read_attr_hardware(std::vector<long>& attributes) override;

    /// The read of every attribute of the class but State and Status.
    void ReadAttribute(Tango::Attribute& attribute);

    void Load(const std::string& text);
    void Start();
    void Cancel();
    void Reset();
    void Resume();
    void Pause();
    void Continue();
    std::string DryRun();

    bool IsIdle();                      // ON or FAULT: Load, Start, DryRun
    bool IsRunning();                   // RUNNING: Pause
    bool IsUnderWay();                  // RUNNING or STANDBY: Cancel, Reset, Resume, Continue
    bool IsAnyState() { return true; }  // DryRun

private:
    void ReadProperties();
    describe::Description Prepared(const std::string& text) const;
    void Watch();
    void Publish(RunResult result);
    void PushStepsDone(std::int64_t done);
    void StopRun();

    // The device's properties: 0 keeps the description's frame size; no Seed keeps its seed.
    unsigned width = 0;
    unsigned height = 0;
    std::optional<std::uint64_t> seed;

    // Everything below is guarded by the device's monitor, except where said.
    std::optional<describe::Description> loaded;
    std::string loadedText;
    std::unique_ptr<RunSession> session;  // also read by the watcher, which alone ends it
    RunProgress progress;                 // of the run under way or the last one
    RunResult last;                       // of the last run that ended
    std::int64_t pushedSteps = -1;        // the StepsDone value last pushed (watcher)
    // The values handed to Tango by a push: the attribute keeps pointing at them.
    Tango::DevLong64 pushedStepsValue = 0;
    Tango::DevString pushedOutcomeValue = nullptr;

    // The values handed to Tango by a read, kept until the reply is built.
    Tango::DevLong64 stepsDoneValue = 0;
    Tango::DevLong64 stepsTotalValue = 0;
    Tango::DevDouble elapsedValue = 0;
    Tango::DevDouble remainingValue = 0;
    Tango::DevDouble pausedValue = 0;
    Tango::DevLong errorCodeValue = 0;
    std::string outcomeText = "none";
    Tango::DevString outcomeValue = nullptr;
    Tango::DevString currentStepValue = nullptr;
    Tango::DevString lastErrorValue = nullptr;
    Tango::DevString reportValue = nullptr;
    Tango::DevString descriptionValue = nullptr;

    std::thread watcher;
    std::atomic<bool> stopping{false};
    std::mutex wakeMutex;
    // Held by the watcher while it ends the session, and by StopRun while it cancels the
    // session before it joins the watcher (the destructor's StopRun holds no monitor).
    std::mutex sessionEnd;
    std::condition_variable wake;
};

}  // namespace korvane::tango
