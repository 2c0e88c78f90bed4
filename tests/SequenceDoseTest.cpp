#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/function.hpp>

#include "LogCapture.h"
#include "RaisedCode.h"
#include "RecordingStep.h"

namespace {

typedef RecordingStep::Trace Trace;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a test lets a run go on before it calls the run stuck.
const seconds stuck(20);
// How long a test watches a waiting run to see that it keeps waiting.
const milliseconds stillWaiting(200);

class TestDose : public SequenceDose {
public:
    using SequenceDose::SequenceDose;

    // RunAll holds the step mutex everywhere but in its wait for Resume, so once a dose
    // was handed to the host, taking the mutex returns only when the run waits.
    void AwaitWaiting() { boost::mutex::scoped_lock lock(mutex); }
    // A wake-up that is neither a Resume nor a Cancel.
    void WakeSpuriously() { condition.notify_all(); }
};

std::string Text(float dose) {
    std::ostringstream text;
    text << dose;
    return text.str();
}

std::string DoseLine(const std::string& dose) {
    return "[I] Next dose : " + dose + " \xB5" + "Gy\n";
}

class SequenceDoseTest : public ::testing::Test {
protected:
    SequenceDoseTest()
        : dose([this](float value) { OnDose(value); }, false),
          restartableDose([this](float value) { OnDose(value); }, true) {}

    boost::shared_ptr<RecordingStep> Step(const std::string& name, unsigned length) {
        return boost::shared_ptr<RecordingStep>(new RecordingStep(name, length, trace));
    }

    // Runs `list` on a run thread of its own.
    std::future<bool> Start(SequenceList& list) {
        return std::async(std::launch::async, [&list] { return list.RunAll(); });
    }

    // Blocks until the host was handed `count` doses.
    void AwaitDoses(size_t count) {
        std::unique_lock<std::mutex> lock(hostMutex);
        ASSERT_TRUE(hostCondition.wait_for(lock, stuck, [&] { return handed.size() >= count; }))
            << "the dose list handed " << handed.size() << " doses, not " << count;
    }

    std::vector<float> Handed() {
        std::lock_guard<std::mutex> lock(hostMutex);
        return handed;
    }

    // The host's dose callback, on the run thread.
    void OnDose(float value) {
        trace.push_back("dose " + Text(value));
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            handed.push_back(value);
            currentAtCallback.push_back(running->GetCurrent());
        }
        hostCondition.notify_all();
        if (onDose) {
            onDose(value);
        }
    }

    Trace trace;
    LogCapture log;
    TestDose dose;
    TestDose restartableDose;
    TestDose* running = &dose;
    std::function<void(float)> onDose;  // runs inside the callback

    std::mutex hostMutex;
    std::condition_variable hostCondition;
    std::vector<float> handed;                // guarded by hostMutex
    std::vector<unsigned> currentAtCallback;  // guarded by hostMutex
};

TEST_F(SequenceDoseTest, TwoDosesResumedFromAnotherThread) {
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    dose.AddSequence(Step("A", 2));
    EXPECT_EQ(0.0f, dose.GetCurrentDose());
    EXPECT_EQ(2u, dose.GetLength());

    std::future<bool> run = Start(dose);
    std::vector<size_t> traceWhileWaiting;
    for (size_t count = 1; count <= 2; ++count) {
        AwaitDoses(count);
        dose.AwaitWaiting();
        traceWhileWaiting.push_back(trace.size());
        dose.Resume();
    }
    ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
    EXPECT_TRUE(run.get());

    EXPECT_EQ((std::vector<std::string>{DoseLine("1.5"), DoseLine("3")}), log.Texts());
    EXPECT_EQ((std::vector<float>{1.5f, 3.0f}), Handed());
    EXPECT_EQ((Trace{"dose 1.5", "A0", "A1", "dose 3", "A0", "A1"}), trace);
    // The children of a dose run only once the host has resumed.
    EXPECT_EQ((std::vector<size_t>{1, 4}), traceWhileWaiting);
    EXPECT_EQ((std::vector<unsigned>{0, 1}), currentAtCallback);
    EXPECT_EQ(2u, dose.GetCurrent());
    EXPECT_EQ(3.0f, dose.GetCurrentDose());
}

enum class Moment { InsideCallback, DuringWait };
enum class Call { Resume, Cancel };

struct WakeRow {
    int line;
    Call call;
    Moment moment;
    Trace expectedTrace;
};

// Whether the call comes from inside the callback (before the wait begins) or from a
// control thread during the wait, it ends that dose's wait at once.
TEST_F(SequenceDoseTest, ResumeOrCancelAfterTheAnnouncementEndsTheWait) {
    const WakeRow rows[] = {
        {__LINE__, Call::Resume, Moment::InsideCallback, {"A.Begin", "dose 2.5", "A0"}},
        {__LINE__, Call::Resume, Moment::DuringWait, {"A.Begin", "dose 2.5", "A0"}},
        {__LINE__, Call::Cancel, Moment::InsideCallback, {"A.Begin", "dose 2.5", "A.Cancel"}},
        {__LINE__, Call::Cancel, Moment::DuringWait, {"A.Begin", "dose 2.5", "A.Cancel"}},
    };
    for (const WakeRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        trace.clear();
        TestDose list([this](float value) { OnDose(value); }, false);
        running = &list;
        list.AddDose(2.5f);
        auto a = Step("A", 1);
        a->recordProtocol = true;
        list.AddSequence(a);
        const auto call = [&] { row.call == Call::Resume ? list.Resume() : list.Cancel(); };
        onDose = [&](float) {
            if (row.moment == Moment::InsideCallback) {
                call();
            }
        };
        const size_t logged = log.Texts().size();
        const size_t handedBefore = Handed().size();

        const auto start = std::chrono::steady_clock::now();
        std::future<bool> run = Start(list);
        if (row.moment == Moment::DuringWait) {
            AwaitDoses(handedBefore + 1);
            list.AwaitWaiting();
            call();
        }
        ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
        EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
        if (row.call == Call::Resume) {
            EXPECT_TRUE(run.get());
            EXPECT_EQ(1u, list.GetCurrent());
            EXPECT_EQ(logged + 1, log.Texts().size());
        } else {
            try {
                run.get();
                ADD_FAILURE() << "no exception";
            } catch (const SequenceException& error) {
                EXPECT_STREQ(".\\SequenceDose(106): sequence canceled", error.what());
                EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
            }
            EXPECT_EQ(0u, list.GetCurrent());
            const auto texts = log.Texts();
            ASSERT_EQ(logged + 2, texts.size());
            EXPECT_EQ("[E] .\\SequenceDose(106): sequence canceled\n", texts.back());
            EXPECT_TRUE(a->IsStopped());
        }
        EXPECT_EQ(row.expectedTrace, trace);
        EXPECT_EQ(2.5f, list.GetCurrentDose());
        onDose = nullptr;
        running = &dose;
    }
}

// A Resume counts only for the dose announced before it: neither one that came before
// the run nor the previous dose's Resume ends a wait.
TEST_F(SequenceDoseTest, AResumeBeforeTheAnnouncementDoesNotCount) {
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    dose.AddSequence(Step("A", 1));
    dose.Resume();
    onDose = [this](float value) {
        if (value == 1.5f) {
            dose.Resume();
            dose.Resume();
        }
    };
    std::future<bool> run = Start(dose);
    AwaitDoses(2);
    dose.AwaitWaiting();
    EXPECT_EQ(std::future_status::timeout, run.wait_for(stillWaiting));
    dose.Cancel();
    ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
    EXPECT_THROW(run.get(), SequenceException);
    EXPECT_EQ((Trace{"dose 1.5", "A0", "dose 3"}), trace);
    EXPECT_EQ(1u, dose.GetCurrent());
    EXPECT_EQ(3.0f, dose.GetCurrentDose());

    // A Resume before RunAll, with no Resume after the announcement: the run waits.
    trace.clear();
    onDose = nullptr;
    dose.Resume();
    run = Start(dose);
    AwaitDoses(3);
    dose.AwaitWaiting();
    EXPECT_EQ(std::future_status::timeout, run.wait_for(stillWaiting));
    EXPECT_EQ(Trace{"dose 1.5"}, trace);
    dose.Resume();
    AwaitDoses(4);
    dose.AwaitWaiting();
    dose.Resume();
    ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
    EXPECT_TRUE(run.get());
}

TEST_F(SequenceDoseTest, ASpuriousWakeUpWaitsAgain) {
    dose.AddDose(1.5f);
    dose.AddSequence(Step("A", 1));
    std::future<bool> run = Start(dose);
    AwaitDoses(1);
    dose.AwaitWaiting();
    for (int wake = 0; wake < 3; ++wake) {
        dose.WakeSpuriously();
    }
    EXPECT_EQ(std::future_status::timeout, run.wait_for(stillWaiting));
    dose.Resume();
    ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
    EXPECT_TRUE(run.get());
    EXPECT_EQ((Trace{"dose 1.5", "A0"}), trace);
}

TEST_F(SequenceDoseTest, NoDosesIsDoneAtOnce) {
    dose.AddSequence(Step("A", 1));
    EXPECT_TRUE(dose.RunAll());
    EXPECT_TRUE(trace.empty());
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(0u, dose.GetCurrent());
    EXPECT_EQ(0.0f, dose.GetCurrentDose());
}

TEST_F(SequenceDoseTest, NoChildThatBeginsEndsTheRunBeforeTheDoseIsAnnounced) {
    struct Row {
        int line;
        std::vector<unsigned> childLengths;
    };
    const Row rows[] = {
        {__LINE__, {}},
        {__LINE__, {0}},
        {__LINE__, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        TestDose list([this](float value) { OnDose(value); }, false);
        list.AddDose(1.5f);
        list.AddDose(3.0f);
        for (unsigned length : row.childLengths) {
            list.AddSequence(Step("Z", length));
        }
        EXPECT_FALSE(list.RunAll());
        EXPECT_TRUE(Handed().empty());
        EXPECT_TRUE(log.Texts().empty());
        EXPECT_EQ(0u, list.GetCurrent());
        EXPECT_EQ(1.5f, list.GetCurrentDose());
    }
}

TEST_F(SequenceDoseTest, DoseLinesUseTheDefaultFloatFormatting) {
    const std::pair<float, const char*> rows[] = {
        {2.5f, "2.5"}, {10.0f, "10"}, {0.1f, "0.1"}, {1234567.0f, "1.23457e+06"}, {0.0f, "0"},
    };
    for (const auto& row : rows) {
        TestDose list([this](float value) { OnDose(value); }, false);
        running = &list;
        onDose = [&list](float) { list.Resume(); };
        list.AddDose(row.first);
        list.AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(1)));
        LogCapture capture;
        EXPECT_TRUE(list.RunAll());
        EXPECT_EQ(std::vector<std::string>{DoseLine(row.second)}, capture.Texts()) << row.first;
    }
    running = &dose;
}

// The logger is called for every dose even when it has a sink, with an empty text.
TEST_F(SequenceDoseTest, WithASinkTheDoseLinesAreEmpty) {
    LogCapture capture(true);
    onDose = [this](float) { dose.Resume(); };
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    dose.AddSequence(Step("A", 1));
    EXPECT_TRUE(dose.RunAll());
    EXPECT_EQ((std::vector<std::string>{"", ""}), capture.Texts());
}

enum class Stop { ChildItself, ListCancel };

struct RestartRow {
    int line;
    bool restartable;
    Stop stop;
    std::vector<float> expectedHanded;
    std::vector<unsigned> expectedCurrentAtCallback;
    Trace expectedTrace;
    bool raisesCanceled;
};

// A pass that ends stopped is run again for the same dose by a restartable dose list.
// Otherwise the list goes on with the next dose when the child was cancelled on its own,
// and ends with "sequence canceled" when the list itself was: no further dose is handed
// to the host after its Cancel.
TEST_F(SequenceDoseTest, APassThatEndsStopped) {
    const RestartRow rows[] = {
        {__LINE__,
         true,
         Stop::ChildItself,
         {1.5f, 1.5f, 3.0f},
         {0, 0, 1},
         {"dose 1.5", "A0", "dose 1.5", "A0", "A1", "dose 3", "A0", "A1"},
         false},
        {__LINE__,
         true,
         Stop::ListCancel,
         {1.5f, 1.5f, 3.0f},
         {0, 0, 1},
         {"dose 1.5", "A0", "dose 1.5", "A0", "A1", "dose 3", "A0", "A1"},
         false},
        {__LINE__,
         false,
         Stop::ChildItself,
         {1.5f, 3.0f},
         {0, 1},
         {"dose 1.5", "A0", "dose 3", "A0", "A1"},
         false},
        {__LINE__, false, Stop::ListCancel, {1.5f}, {0}, {"dose 1.5", "A0"}, true},
    };
    for (const RestartRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        trace.clear();
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            handed.clear();
            currentAtCallback.clear();
        }
        TestDose list([this](float value) { OnDose(value); }, row.restartable);
        running = &list;
        onDose = [&list](float) { list.Resume(); };
        list.AddDose(1.5f);
        list.AddDose(3.0f);
        auto a = Step("A", 2);
        bool stopOnce = true;
        a->onRun = [&](RecordingStep& step) {
            if (stopOnce) {
                stopOnce = false;
                if (row.stop == Stop::ChildItself) {
                    step.Cancel();
                } else {
                    list.Cancel();
                }
            }
        };
        list.AddSequence(a);
        if (row.raisesCanceled) {
            EXPECT_EQ(ErrorSequence::ERROR_CANCELED, CodeOf([&] { list.RunAll(); }));
        } else {
            EXPECT_TRUE(list.RunAll());
        }
        EXPECT_EQ(row.expectedHanded, Handed());
        EXPECT_EQ(row.expectedCurrentAtCallback, currentAtCallback);
        EXPECT_EQ(row.expectedTrace, trace);
        EXPECT_EQ(row.raisesCanceled ? 0u : 2u, list.GetCurrent());
    }
    running = &dose;
}

TEST_F(SequenceDoseTest, ARunStartsAgainFromTheFirstDose) {
    onDose = [this](float) { dose.Resume(); };
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    dose.AddSequence(Step("A", 1));
    EXPECT_TRUE(dose.RunAll());
    EXPECT_TRUE(dose.RunAll());
    EXPECT_EQ((std::vector<float>{1.5f, 3.0f, 1.5f, 3.0f}), Handed());
    EXPECT_EQ(2u, dose.GetCurrent());
}

TEST_F(SequenceDoseTest, AsTheChildOfAListItRunsEveryDoseInOneStep) {
    onDose = [this](float) { dose.Resume(); };
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    dose.AddSequence(Step("A", 1));
    boost::shared_ptr<SequenceDose> shared(&dose, [](SequenceDose*) {});
    SequenceList parent(1, false);
    parent.AddSequence(shared);
    parent.AddSequence(Step("B", 1));
    EXPECT_TRUE(parent.RunAll());
    EXPECT_EQ((Trace{"dose 1.5", "A0", "dose 3", "A0", "B0"}), trace);
}

// A pass that ends at a child that cannot begin (length 0) is over: the parent moves on.
// Before, the parent's Next stepped that child and found a next one, so the parent ran the
// dose list, every dose, again and again. The callback stops a run that loops.
TEST_F(SequenceDoseTest, AsAChildAPassEndedByAChildThatCannotBeginIsOver) {
    onDose = [this](float) {
        if (Handed().size() > 4) {
            throw std::runtime_error("the doses repeat");
        }
        dose.Resume();
    };
    dose.AddDose(1.5f);
    dose.AddSequence(Step("A", 1));
    auto never = Step("Z", 0);
    dose.AddSequence(never);
    dose.AddSequence(Step("C", 1));
    boost::shared_ptr<SequenceDose> shared(&dose, [](SequenceDose*) {});
    SequenceList parent(1, false);
    parent.AddSequence(shared);
    parent.AddSequence(Step("B", 1));
    EXPECT_TRUE(parent.RunAll());
    EXPECT_EQ((Trace{"dose 1.5", "A0", "B0"}), trace);
    EXPECT_EQ(0u, never->GetCurrent());
}

TEST_F(SequenceDoseTest, AFalseChildEndsTheRun) {
    onDose = [this](float) { dose.Resume(); };
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    auto a = Step("A", 2);
    a->runResult = false;
    dose.AddSequence(a);
    EXPECT_FALSE(dose.RunAll());
    EXPECT_EQ((Trace{"dose 1.5", "A0"}), trace);
    EXPECT_EQ(0u, dose.GetCurrent());
}

TEST_F(SequenceDoseTest, CallbackFailuresLeaveTheRunUnchanged) {
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    dose.AddSequence(Step("A", 1));
    onDose = [this](float value) {
        if (value == 3.0f) {
            throw std::runtime_error("generator failure");
        }
        dose.Resume();
    };
    EXPECT_THROW(dose.RunAll(), std::runtime_error);
    EXPECT_EQ(1u, dose.GetCurrent());
    EXPECT_EQ(3.0f, dose.GetCurrentDose());
    EXPECT_EQ(2u, log.Texts().size());

    // The mutex was released on the way out: the list runs again.
    onDose = [this](float) { dose.Resume(); };
    EXPECT_TRUE(dose.RunAll());
}

TEST_F(SequenceDoseTest, AnEmptyCallbackFailsAfterTheDoseLine) {
    SequenceDose list(boost::function<void(float)>(), false);
    list.AddDose(1.5f);
    list.AddSequence(Step("A", 1));
    EXPECT_THROW(list.RunAll(), boost::bad_function_call);
    EXPECT_EQ(std::vector<std::string>{DoseLine("1.5")}, log.Texts());
    EXPECT_TRUE(trace.empty());
}

TEST_F(SequenceDoseTest, GetTotalTimeIsTheChildrenTimesTheDoses) {
    dose.AddDose(1.5f);
    dose.AddDose(3.0f);
    auto a = Step("A", 1);
    auto b = Step("B", 1);
    a->SetTimeStep(1000);
    b->SetTimeStep(500);
    dose.AddSequence(a);
    dose.AddSequence(b);
    EXPECT_EQ(3000u, dose.GetTotalTime());
}

}  // namespace
