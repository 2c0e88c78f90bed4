// SPDX-License-Identifier: MIT
#include "RunControl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "ControlInput.h"
#include "RunProgress.h"
#include "Runner.h"

namespace korvane_run {

namespace {

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void RunTree(RunContext& context, const Plan& plan, RunResult& result,
             std::atomic<unsigned>& round) {
    SequenceList& root = context.tree.Root();
    const Ending ending = context.tree.Run(plan, [&](unsigned r) {
        if (r > 1) {
            round = r;
            result.roundEstimates.emplace_back(root.GetTotalLength(), root.GetTotalTime());
        }
    });
    result.ending = ending;
    result.runAllResult =
        ending.outcome == Outcome::Completed || ending.outcome == Outcome::Incomplete;
    result.outcome = OutcomeName(ending.outcome);
    result.errorText = ending.errorText;
    result.errorCode = ending.errorCode;
    context.processingFailure = ending.processingFailure;
}

std::string Seconds(double milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", milliseconds / 1000.0);
    return text;
}

// The control thread's side of one run.
class Control {
public:
    Control(RunContext& context, const Plan& plan, RunResult& result, ProgressDisplay& display,
            const ControlOptions& options, std::atomic<bool>& cancelRequested)
        : context(context),
          plan(plan),
          result(result),
          display(display),
          input(options.keys),
          cancelRequested(cancelRequested),
          root(context.tree.Root()),
          startPaused(options.startPaused) {}

    void Run() {
        if (input.Keys()) {
            display.Message(MessageLevel::Info,
                            std::string(PauseKeyName()) + " pauses the run, and continues it");
        }
        if (startPaused) {
            Pause("--paused");
        }
        // What came before the run (a SIGUSR1 while the description was read) is taken
        // first: a pause then holds the run's first step.
        for (ControlEvent event;
             (event = input.Next(std::chrono::milliseconds(0))) != ControlEvent::None;) {
            Handle(event);
        }
        started = std::chrono::steady_clock::now();
        std::thread runThread([this] {
            RunTree(context, plan, result, round);
            finished = true;
        });
        while (!finished) {
            Handle(input.Next(std::chrono::milliseconds(100)));
            if (interrupted &&
                std::chrono::steady_clock::now() - lastCancel > std::chrono::milliseconds(500)) {
                root.Cancel();
                lastCancel = std::chrono::steady_clock::now();
            }
            display.Update(Progress());
        }
        runThread.join();
        context.panel.Stop();
        input.RestoreTerminal();
        // A cancelled run ends held too; one that ran out paused had its last step begun.
        if (root.IsPaused() && !interrupted) {
            display.Message(MessageLevel::Info,
                            "the run ended while paused: its last step had begun before the "
                            "pause");
        }
        display.Finish(Progress());
        result.interrupted = interrupted;
        result.wallTime = Elapsed();
    }

private:
    void Handle(ControlEvent event) {
        switch (event) {
            case ControlEvent::Interrupt:
            case ControlEvent::Terminate:
                Interrupt(event == ControlEvent::Terminate);
                break;
            case ControlEvent::Pause:
                Pause("SIGUSR1");
                break;
            case ControlEvent::Continue:
                Continue("SIGUSR2");
                break;
            case ControlEvent::PauseKey:
                if (root.IsPaused()) {
                    Continue(KeyName());
                } else {
                    Pause(KeyName());
                }
                break;
            case ControlEvent::Stop:
                Stop();
                break;
            case ControlEvent::Resumed:
                // fg or bg: the run goes on, unless it was paused before the stop.
                if (pausedForStop) {
                    Continue("SIGCONT");
                }
                break;
            case ControlEvent::None:
                break;
        }
    }

    // Ctrl-Z: the run is paused for the stop, so that a time grid shifts its slots instead
    // of running the missed ones in a burst after it, and the terminal is set back.
    void Stop() {
        if (!root.IsPaused() && !interrupted) {
            Pause("SIGTSTP");
            pausedForStop = true;
        }
        input.RestoreTerminal();
        display.Close();
        // The run thread is given the moment it takes to begin its hold (a tenth of a
        // second, unnoticed after a Ctrl-Z): a pause that it never saw, ended by the time it
        // runs again, would shift no slot.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(getpid(), SIGSTOP);
    }

    void Interrupt(bool terminate) {
        if (interrupted) {
            display.Message(MessageLevel::Error, "interrupted again, leaving at once");
            display.Result(ResultEvent{"interrupted", ExitInterrupted, "", {}});
            display.Close();
            input.RestoreTerminal();
            _exit(ExitInterrupted);
        }
        interrupted = true;
        cancelRequested = true;
        const std::string cause = CancelCause(terminate);
        result.cancelText = "cancelled by " + cause;
        display.Message(MessageLevel::Info,
                        cause + ": stopping (" +
                            (terminate ? "a second SIGTERM or Ctrl-C leaves at once"
                                       : "Ctrl-C again to leave at once") +
                            ")");
        context.recorder.CancelRequested();
        root.Cancel();
        lastCancel = std::chrono::steady_clock::now();
    }

    void Pause(const std::string& by) {
        if (interrupted) {
            SayOnce(by + ": the run is stopping; not paused");
            return;
        }
        if (root.IsPaused()) {
            SayOnce(by + ": the run is paused already");
            return;
        }
        root.Pause();
        saidOnce = false;
        context.recorder.PauseRequested(by);
        const Activity activity = context.recorder.CurrentActivity();
        PauseEvent event;
        event.by = by;
        event.elapsed = Elapsed();
        std::string during;
        if (activity.step >= 0) {
            const StepInfo& info = context.recorder.Step(static_cast<unsigned>(activity.step));
            event.step = info.place;
            event.stepKind = KindName(info.kind);
            during = " during " + StepUnderWay(context.recorder, activity.step, activity.leaf);
        }
        display.Notice("paused by " + by + during + ", " + Seconds(event.elapsed) +
                           " into the run (" + ResumeHint() + ")",
                       PauseJson(event));
    }

    void Continue(const std::string& by) {
        if (!root.IsPaused()) {
            SayOnce(by + ": the run is not paused");
            return;
        }
        root.Continue();
        saidOnce = false;
        pausedForStop = false;  // a pause of the stop ended another way is over too
        PauseEvent event;
        event.pause = false;
        event.by = by;
        event.elapsed = Elapsed();
        event.length = std::max(0.0, context.recorder.ContinueRequested());
        display.Notice("continued by " + by + " after a pause of " + FormatDuration(event.length),
                       PauseJson(event));
    }

    // A request that changes nothing is said once until the next pause or continue, so that
    // a storm of signals does not flood the output.
    void SayOnce(const std::string& text) {
        if (!saidOnce) {
            display.Message(MessageLevel::Info, text + " (said once until the next change)");
            saidOnce = true;
        }
    }

    // "Ctrl-C during steps[1] (tempo), 3.4 s into the run".
    std::string CancelCause(bool terminate) const {
        std::string text = terminate ? "SIGTERM" : "Ctrl-C";
        const Activity activity = context.recorder.CurrentActivity();
        if (activity.step >= 0) {
            text += " during " + StepUnderWay(context.recorder, activity.step, activity.leaf);
        }
        if (activity.paused) {
            text += ", paused";
        }
        return text + ", " + Seconds(Elapsed()) + " into the run";
    }

    std::string KeyName() const { return std::string("the ") + PauseKeyName() + " key"; }

    std::string ResumeHint() const {
        if (pausedForStop) {
            return "fg continues";
        }
        return input.Keys() ? std::string(PauseKeyName()) + " or SIGUSR2 continues"
                            : std::string("SIGUSR2 continues");
    }

    double Elapsed() const { return started ? MillisecondsSince(*started) : 0.0; }

    ProgressState Progress() const {
        ProgressState state =
            MeasureProgress(plan, context.recorder, round, context.tree.Rounds(), Elapsed());
        if (state.paused) {
            state.resumeHint = ResumeHint();
        }
        return state;
    }

    RunContext& context;
    const Plan& plan;
    RunResult& result;
    ProgressDisplay& display;
    ControlInput input;
    std::atomic<bool>& cancelRequested;
    SequenceList& root;
    std::atomic<bool> finished{false};
    std::atomic<unsigned> round{1};
    std::optional<std::chrono::steady_clock::time_point> started;
    std::chrono::steady_clock::time_point lastCancel{};
    bool interrupted = false;
    bool startPaused;
    bool pausedForStop = false;  // the pause in force is Ctrl-Z's
    bool saidOnce = false;
};

}  // namespace

void RunUnderControl(RunContext& context, const Plan& plan, RunResult& result,
                     ProgressDisplay& display, const ControlOptions& options,
                     std::atomic<bool>& cancelRequested) {
    Control(context, plan, result, display, options, cancelRequested).Run();
}

}  // namespace korvane_run
