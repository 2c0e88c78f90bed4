// SPDX-License-Identifier: MIT
// One run of a device, without Tango: the description, the panel the factory made for it,
// the plan and the tree, and the run thread that runs the tree. The device's commands and
// attribute reads call it from Tango's threads; the run itself never touches Tango.
//
// Threads: the constructor, Start, Finish and the destructor on one thread at a time (the
// device's, under its monitor, or its watcher); Cancel, Reset, Resume, Pause, Continue,
// Progress, Finished and KeepCanceling from any thread while the session lives (the
// library's control contract: none of them waits for the run).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <korvane-seq/tango/Server.h>

namespace korvane::tango {

/// The progress of a run, as the attributes show it.
struct RunProgress {
    std::int64_t stepsDone = 0;
    std::int64_t stepsTotal = 0;
    double elapsed = 0;    // seconds since Start
    double remaining = 0;  // seconds the plan says are left
    double paused = 0;     // seconds the run has been held by Pause, the pause in force included
    std::string currentStep;
};

/// How a run ended, with what the device keeps of it until the next run.
struct RunResult {
    describe::Outcome outcome = describe::Outcome::NotRun;
    std::string errorText;
    int errorCode = 0;
    std::string processingFailure;
    RunProgress progress;  // at the end
    std::string report;    // JSON
    unsigned width = 0;    // of the maps; a map not computed is empty
    unsigned height = 0;
    std::vector<unsigned short> offsetMap;
    std::vector<float> gainMap;
    std::vector<unsigned char> defectMap;
};

/// "none", "completed", "stopped", "canceled", "failed", "incomplete".
const char* OutcomeText(describe::Outcome outcome);

class RunSession {
public:
    /// Makes the panel through `factory` and builds the plan and the tree. Throws what the
    /// factory or the library's constructors throw; nothing runs then.
    RunSession(const describe::Description& description, const PanelFactory& factory,
               const std::string& device);
    /// Cancels a run under way and waits for it to end.
    ~RunSession();
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

    /// Starts the run thread. Once.
    void Start();
    bool Finished() const { return finished.load(); }
    /// Waits for the run thread and gathers the result. Once, after Start.
    RunResult Finish();
    /// Cancels the run until it has ended, then Finish.
    RunResult CancelAndFinish();

    /// Ends the run: cancels the root, and again from KeepCanceling while it goes on (a
    /// restartable list answers a Cancel by starting its repetition again).
    void Cancel();
    void KeepCanceling();
    void Reset();
    void Resume();
    /// Holds the run before its next leaf step (one under way finishes); Continue lets it
    /// go on where it was. A Cancel ends a pause and the run.
    void Pause();
    void Continue();
    bool CancelRequested() const { return cancelRequested.load(); }

    RunProgress Progress() const;
    /// The dry run's JSON: the plan of every step with the panel's costs.
    std::string DryRunJson() const;

private:
    void CancelUntilEnded();
    std::string ReportJson(const RunResult& result) const;

    const std::string device;
    const describe::Description description;
    PanelInstance instance;
    const describe::Plan plan;
    std::unique_ptr<describe::Tree> tree;

    std::thread runThread;
    std::atomic<bool> finished{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<std::chrono::steady_clock::rep> lastCancel{0};  // clock ticks
    std::chrono::steady_clock::time_point started;              // set before the run thread starts
    std::atomic<std::int64_t> endedAfter{-1};                   // microseconds from start to end
    describe::Ending ending;                                    // written by the run thread
};

/// The dry run of `description` on a panel made for it, without building a tree.
std::string DryRunJson(const describe::Description& description, const describe::Plan& plan);

}  // namespace korvane::tango
