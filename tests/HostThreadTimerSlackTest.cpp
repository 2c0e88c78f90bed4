// The library lowers the run thread's timer slack while a step waits for its deadline; the
// host's thread must come back with the slack it had, however the run ends: completed,
// cancelled in the wait, a child's exception, or an exception out of the wait itself (a
// boost::thread interrupted there).
#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>
#include <korvane-seq/SequenceTempo.h>
#include <korvane-seq/SequenceTimeGrid.h>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "LogCapture.h"
#include "RecordingStep.h"
#include "TestClock.h"

namespace {

// Neither the kernel's default nor the 1 ns of a wait: a value only the host sets.
const long hostSlackNs = 73000;

long TimerSlack() {
    return static_cast<long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
}

typedef boost::shared_ptr<SequenceBase> StepPtr;
typedef boost::shared_ptr<SequenceList> RootPtr;

enum class Ending { Completed, Canceled, ChildThrew, Interrupted };

const char* Name(Ending ending) {
    switch (ending) {
        case Ending::Completed:
            return "completed";
        case Ending::Canceled:
            return "canceled";
        case Ending::ChildThrew:
            return "child threw";
        default:
            return "interrupted";
    }
}

// What the control side does once the run thread has begun the run.
enum class Control { Nothing, CancelInTheWait, InterruptTheRunThread };

RootPtr Root(StepPtr child) {
    boost::shared_ptr<SequenceList> root(new SequenceList(1, false));
    root->AddSequence(child);
    return root;
}

RootPtr Grid(unsigned intervalMs, StepPtr child) {
    boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, false, false));
    grid->AddTimeGrid(intervalMs);
    grid->AddSequence(child);
    return Root(grid);
}

StepPtr NullStep(unsigned length) {
    return StepPtr(new SequenceNull(length));
}

// A grid child that throws from its run, after the slot wait for it.
StepPtr ThrowingStep(RecordingStep::Trace& trace) {
    boost::shared_ptr<RecordingStep> step(new RecordingStep("A", 1, trace));
    step->onRun = [](RecordingStep&) { throw std::runtime_error("child failed"); };
    return step;
}

// A dose list of one dose whose callback calls `control` on the list itself.
RootPtr Dose(std::function<void(SequenceDose&)> control) {
    const std::shared_ptr<SequenceDose*> self = std::make_shared<SequenceDose*>(nullptr);
    boost::shared_ptr<SequenceDose> dose(
        new SequenceDose([self, control](float) { control(**self); }, false));
    *self = dose.get();
    dose->AddDose(1.0f);
    dose->AddSequence(NullStep(1));
    return Root(dose);
}

struct Row {
    int line;
    const char* step;
    std::function<RootPtr(RecordingStep::Trace&)> build;
    Control control;
    Ending expected;
};

struct Outcome {
    Ending ending = Ending::Completed;
    long slackAfter = 0;
    std::string failure;  // an unexpected result, empty when the run ended as one of ours
};

// Runs the tree on a boost::thread of its own whose slack the host set to hostSlackNs.
Outcome RunOnHostThread(const RootPtr& root, Control control) {
    std::promise<void> begun;
    std::promise<Outcome> outcome;
    boost::thread runThread([&] {
        Outcome result;
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(hostSlackNs), 0UL, 0UL, 0UL);
        try {
            const bool begins = root->Begin();
            begun.set_value();
            if (!begins || !root->RunAll()) {
                result.failure = "the run returned false";
            }
        } catch (const SequenceException& error) {
            result.ending = Ending::Canceled;
            if (error.GetError() != ErrorSequence::ERROR_CANCELED) {
                result.failure = std::string("unexpected error: ") + error.what();
            }
        } catch (const std::runtime_error& error) {
            result.ending = Ending::ChildThrew;
            if (std::string(error.what()) != "child failed") {
                result.failure = std::string("unexpected exception: ") + error.what();
            }
        } catch (const boost::thread_interrupted&) {
            result.ending = Ending::Interrupted;
        }
        result.slackAfter = TimerSlack();
        outcome.set_value(result);
    });
    if (control == Control::InterruptTheRunThread) {
        // Taken at the thread's first interruption point: the step's wait.
        runThread.interrupt();
    }
    begun.get_future().wait();
    if (control == Control::CancelInTheWait) {
        // Long enough to find the run asleep in its wait; a Cancel that came earlier
        // would end the run all the same.
        SleepMilliseconds(50);
        root->Cancel();
    }
    runThread.join();
    return outcome.get_future().get();
}

const Row rows[] = {
    {__LINE__, "time grid", [](RecordingStep::Trace&) { return Grid(5, NullStep(2)); },
     Control::Nothing, Ending::Completed},
    {__LINE__, "time grid", [](RecordingStep::Trace&) { return Grid(10000, NullStep(1)); },
     Control::CancelInTheWait, Ending::Canceled},
    {__LINE__, "time grid",
     [](RecordingStep::Trace& trace) { return Grid(5, ThrowingStep(trace)); }, Control::Nothing,
     Ending::ChildThrew},
    {__LINE__, "time grid", [](RecordingStep::Trace&) { return Grid(10000, NullStep(1)); },
     Control::InterruptTheRunThread, Ending::Interrupted},
    {__LINE__, "tempo",
     [](RecordingStep::Trace&) { return Root(StepPtr(new SequenceTempo(1, 0))); }, Control::Nothing,
     Ending::Completed},
    {__LINE__, "tempo",
     [](RecordingStep::Trace&) { return Root(StepPtr(new SequenceTempo(1, 10))); },
     Control::CancelInTheWait, Ending::Canceled},
    {__LINE__, "tempo",
     [](RecordingStep::Trace&) { return Root(StepPtr(new SequenceTempo(1, 10))); },
     Control::InterruptTheRunThread, Ending::Interrupted},
    {__LINE__, "dose list",
     [](RecordingStep::Trace&) { return Dose([](SequenceDose& dose) { dose.Resume(); }); },
     Control::Nothing, Ending::Completed},
    {__LINE__, "dose list",
     [](RecordingStep::Trace&) { return Dose([](SequenceDose& dose) { dose.Cancel(); }); },
     Control::Nothing, Ending::Canceled},
};

TEST(HostThreadTimerSlackTest, TheRunThreadGetsItsSlackBackHoweverTheRunEnds) {
    LogCapture log;  // the error lines of the cancelled runs
    for (const Row& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line) + ": " + row.step + ", " +
                     Name(row.expected));
        RecordingStep::Trace trace;
        const Outcome outcome = RunOnHostThread(row.build(trace), row.control);
        EXPECT_EQ("", outcome.failure);
        EXPECT_STREQ(Name(row.expected), Name(outcome.ending));
        EXPECT_EQ(hostSlackNs, outcome.slackAfter);
    }
}

}  // namespace
