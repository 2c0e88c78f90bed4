// Requests belong to the run they were made in. A hand-shake holds the run thread at the
// exact boundary (inside a leaf's Begin or step, inside the dose announcement) while the
// test thread cancels or resets; the run then has to take the request up, on the run
// thread, whatever Begin of an inner step runs meanwhile.
#include <korvane-seq/korvane-seq.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korvane-tools/logger.h>

#include "Handshake.h"
#include "LogCapture.h"
#include "RaisedCode.h"
#include "RecordingStep.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A run that does not end within this has missed a request or hangs.
const milliseconds stuck(5000);

// How a run ended: the code it raised (-1 for none), its text, and RunAll's result.
struct Outcome {
    int code = -1;
    std::string what;
    bool result = false;
};

Outcome RunNow(const std::function<bool()>& run) {
    Outcome outcome;
    try {
        outcome.result = run();
    } catch (const SequenceException& error) {
        outcome.code = error.GetError();
        outcome.what = error.what();
    }
    return outcome;
}

// Runs `run` on a thread of its own.
std::future<Outcome> Start(std::function<bool()> run) {
    return std::async(std::launch::async, [run = std::move(run)] { return RunNow(run); });
}

// Calls `control` on a thread of its own and waits for it: a control thread's request.
void FromControlThread(const std::function<void()>& control) {
    std::thread(control).join();
}

// The threads on which Begin and the host functions ran.
class ThreadLog {
public:
    void Record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(what, std::this_thread::get_id());
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    // The calls recorded on `thread`, or on any other thread.
    std::vector<std::string> On(std::thread::id thread, bool elsewhere = false) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> names;
        for (const auto& call : calls) {
            if ((call.second == thread) != elsewhere) {
                names.push_back(call.first);
            }
        }
        return names;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id> > calls;  // guarded by mutex
};

// A leaf with hooks in Begin and RunOne that counts its Begins and steps; it can ignore a
// Cancel, as a host step that only finishes its work would.
class Leaf : public SequenceBase {
public:
    explicit Leaf(unsigned length) : SequenceBase(length) {}

    bool Begin() override {
        ++begins;
        if (onBegin) {
            onBegin();
        }
        return SequenceBase::Begin();
    }
    bool RunOne() override {
        ++runs;
        if (onRun) {
            onRun();
        }
        ++nbSteps;
        return true;
    }
    void Cancel() override {
        if (!ignoresCancel) {
            SequenceBase::Cancel();
        }
    }

    std::atomic<unsigned> begins{0};
    std::atomic<unsigned> runs{0};
    bool ignoresCancel = false;
    std::function<void()> onBegin, onRun;
};

boost::shared_ptr<Leaf> NewLeaf(unsigned length) {
    return boost::shared_ptr<Leaf>(new Leaf(length));
}

// A dose list whose callback resumes it, as a host that sets the generator at once.
boost::shared_ptr<SequenceDose> SelfResumingDose(std::atomic<unsigned>& handed) {
    boost::shared_ptr<SequenceDose*> self(new SequenceDose*(nullptr));
    boost::shared_ptr<SequenceDose> dose(new SequenceDose(
        [self, &handed](float) {
            ++handed;
            (*self)->Resume();
        },
        false));
    *self = dose.get();
    dose->AddDose(1.5f);
    return dose;
}

boost::shared_ptr<SequenceTimeGrid> ZeroGrid() {
    boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, true, false));
    grid->AddTimeGrid(0);
    return grid;
}

// The parents P of root[P[L[a x3]]]: each begins its children again when its pass starts.
struct ParentKind {
    const char* name;
    std::function<boost::shared_ptr<SequenceList>(const boost::shared_ptr<SequenceList>& inner)>
        wrap;
};

void PrintTo(const ParentKind& kind, std::ostream* out) {
    *out << kind.name;
}

std::atomic<unsigned> dosesHanded(0);

const ParentKind parentKinds[] = {
    {"all-at-once list",
     [](const boost::shared_ptr<SequenceList>& inner) {
         boost::shared_ptr<SequenceList> all(new SequenceListAll(1, false));
         all->AddSequence(inner);
         return all;
     }},
    {"time grid of one 0 ms interval",
     [](const boost::shared_ptr<SequenceList>& inner) {
         boost::shared_ptr<SequenceList> grid = ZeroGrid();
         grid->AddSequence(inner);
         return grid;
     }},
    {"dose list of one dose",
     [](const boost::shared_ptr<SequenceList>& inner) {
         boost::shared_ptr<SequenceList> dose = SelfResumingDose(dosesHanded);
         dose->AddSequence(inner);
         return dose;
     }},
    {"time grid over a list for grid",
     [](const boost::shared_ptr<SequenceList>& inner) {
         boost::shared_ptr<SequenceList> perSlot(new SequenceListForGrid(1, false));
         perSlot->AddSequence(inner);
         boost::shared_ptr<SequenceList> grid = ZeroGrid();
         grid->AddSequence(perSlot);
         return grid;
     }},
};

class InnerCancelTest : public ::testing::TestWithParam<ParentKind> {};

// L is cancelled after its first Begin (the leaf's Begin is held while the test cancels)
// and before any leaf step; P then begins L again when its pass starts. That Begin must
// not forget the Cancel: no leaf step runs and the run ends cancelled.
TEST_P(InnerCancelTest, ACancelOfAnInnerListBeforeItsParentBeginsItAgainIsKept) {
    LogCapture log;
    SequenceList root(1, false);
    boost::shared_ptr<SequenceList> inner(new SequenceList(1, false));
    boost::shared_ptr<Leaf> leaf = NewLeaf(3);
    inner->AddSequence(leaf);
    root.AddSequence(GetParam().wrap(inner));
    Parking parking;
    leaf->onBegin = [&parking] { parking.Park(); };
    parking.Arm();
    std::future<Outcome> run = Start([&root] { return root.RunAll(); });
    const bool reached = parking.reached.AwaitFor(stuck);
    inner->Cancel();
    parking.release.Open();
    ASSERT_TRUE(reached) << "the leaf was never begun";
    ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
    const Outcome outcome = run.get();
    EXPECT_EQ(int(ErrorSequence::ERROR_CANCELED), outcome.code)
        << "the run ended " << (outcome.result ? "true" : "false") << " after the Cancel";
    EXPECT_EQ(0u, leaf->runs) << "leaf steps ran after Cancel returned";
}

INSTANTIATE_TEST_SUITE_P(RunRequests, InnerCancelTest, ::testing::ValuesIn(parentKinds),
                         [](const ::testing::TestParamInfo<ParentKind>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// Holds the run thread inside the logger's output while it writes the dose announcement.
class HeldAnnouncement {
public:
    HeldAnnouncement() {
        logger::manager().set_has_sink(false);
        logger::manager().set_output([this](const std::string& text) {
            if (text.find("Next dose") != std::string::npos) {
                parking.Park();
            }
        });
        parking.Arm();
    }
    ~HeldAnnouncement() {
        logger::manager().set_output(boost::function<void(const std::string&)>());
    }
    HeldAnnouncement(const HeldAnnouncement&) = delete;
    HeldAnnouncement& operator=(const HeldAnnouncement&) = delete;

    Parking parking;
};

// The Cancel returns while the dose is being announced: the dose list must see it before
// it hands the dose to the host, whether the dose list or the root was cancelled.
TEST(RunRequests, ACancelDuringTheDoseAnnouncementKeepsTheDoseFromTheHost) {
    for (const bool cancelRoot : {false, true}) {
        SCOPED_TRACE(cancelRoot ? "root cancelled" : "dose list cancelled");
        std::atomic<unsigned> handed(0);
        SequenceList root(1, false);
        boost::shared_ptr<SequenceDose> dose = SelfResumingDose(handed);
        boost::shared_ptr<Leaf> leaf = NewLeaf(1);
        dose->AddSequence(leaf);
        root.AddSequence(dose);
        HeldAnnouncement announcement;
        std::future<Outcome> run = Start([&root] { return root.RunAll(); });
        const bool reached = announcement.parking.reached.AwaitFor(stuck);
        if (cancelRoot) {
            root.Cancel();
        } else {
            dose->Cancel();
        }
        announcement.parking.release.Open();
        ASSERT_TRUE(reached) << "the dose was never announced";
        ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
        const Outcome outcome = run.get();
        EXPECT_EQ(0u, handed) << "the dose was handed to the host after Cancel returned";
        EXPECT_EQ(int(ErrorSequence::ERROR_CANCELED), outcome.code);
        EXPECT_EQ(".\\SequenceDose(106): sequence canceled", outcome.what);
        EXPECT_EQ(0u, leaf->runs);
    }
}

// Run 1 on this thread, run 2 on a worker. While run 2 is in its first step, this thread
// (run 1's) resets a restartable list that run 2 has not reached yet. The list must not
// restart here: its Begin and the delayed dummy's host query run on the worker, which
// carries the Reset out.
TEST(RunRequests, AResetFromAnEarlierRunsThreadIsCarriedOutByTheRunThread) {
    ThreadLog threads;
    SequenceList root(1, false);
    boost::shared_ptr<Leaf> first = NewLeaf(1);
    boost::shared_ptr<SequenceList> inner(new SequenceList(1, true));
    boost::shared_ptr<SequenceDelayedDummy> dummy(new SequenceDelayedDummy(
        1, [&threads] { threads.Record("dummy acquire"); },
        [&threads](long& delay) {
            threads.Record("delay query");
            delay = 5;
        }));
    dummy->SetMaximumDelayTime(1);
    boost::shared_ptr<Leaf> step = NewLeaf(1);
    step->onBegin = [&threads] { threads.Record("step Begin"); };
    inner->AddSequence(dummy);
    inner->AddSequence(step);
    root.AddSequence(first);
    root.AddSequence(inner);
    ASSERT_TRUE(root.RunAll());
    ASSERT_EQ(2u, inner->GetNbSteps());
    threads.Clear();

    Parking parking;
    first->onRun = [&parking] { parking.Park(); };
    parking.Arm();
    std::promise<std::thread::id> workerId;
    std::future<Outcome> run = Start([&root, &workerId] {
        workerId.set_value(std::this_thread::get_id());
        return root.RunAll();
    });
    const std::thread::id worker = workerId.get_future().get();
    const bool reached = parking.reached.AwaitFor(stuck);
    inner->Reset();
    const std::vector<std::string> onThisThread = threads.On(std::this_thread::get_id());
    parking.release.Open();
    ASSERT_TRUE(reached) << "run 2 never reached its first step";
    ASSERT_EQ(std::future_status::ready, run.wait_for(stuck));
    const Outcome outcome = run.get();
    EXPECT_EQ(-1, outcome.code) << outcome.what;
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(std::vector<std::string>{}, onThisThread) << "the Reset ran these on its caller";
    EXPECT_EQ(std::vector<std::string>{}, threads.On(worker, true));
    EXPECT_THAT(threads.On(worker), ::testing::Contains("delay query"));
    EXPECT_THAT(threads.On(worker), ::testing::Contains("step Begin"));
    // Two steps in each run; the Reset carried out discounts those of a repetition.
    EXPECT_LT(inner->GetNbSteps(), 4u) << "the Reset was not carried out";
}

// A restartable all-at-once list whose child is cancelled on its own in the last pass has
// finished its passes: the parent moves on to Z, under a plain and a restartable root.
TEST(RunRequests, ACountedListCancelledInItsLastPassIsFinished) {
    for (const bool restartableRoot : {false, true}) {
        SCOPED_TRACE(restartableRoot ? "restartable root" : "plain root");
        RecordingStep::Trace trace;
        SequenceList root(1, restartableRoot);
        boost::shared_ptr<SequenceListAll> all(new SequenceListAll(2, true));
        boost::shared_ptr<RecordingStep> a(new RecordingStep("A", 1, trace));
        all->AddSequence(a);
        all->AddSequence(boost::shared_ptr<RecordingStep>(new RecordingStep("B", 1, trace)));
        root.AddSequence(all);
        root.AddSequence(boost::shared_ptr<RecordingStep>(new RecordingStep("Z", 1, trace)));
        unsigned runsOfA = 0;
        a->onRun = [&runsOfA](RecordingStep& step) {
            if (++runsOfA == 2) {
                FromControlThread([&step] { step.Cancel(); });
            }
        };
        const Outcome outcome = RunNow([&root] { return root.RunAll(); });
        EXPECT_EQ(-1, outcome.code) << outcome.what;
        EXPECT_TRUE(outcome.result);
        EXPECT_EQ((RecordingStep::Trace{"A0", "B0", "A0", "Z0"}), trace);
    }
}

// A restartable grid cancelled during a run, then reset from another thread while nothing
// runs: the Reset is carried out at once (the cancel cleared, back at repetition 0), so the
// grid runs again.
TEST(RunRequests, AResetWhileNoRunIsUnderWayClearsTheCancelOfARestartableGrid) {
    LogCapture log;
    SequenceTimeGrid grid(1, true, true);
    grid.AddTimeGrid(0);
    boost::shared_ptr<Leaf> leaf = NewLeaf(3);
    grid.AddSequence(leaf);
    leaf->onRun = [&grid, &leaf] {
        if (leaf->runs == 1) {
            FromControlThread([&grid] { grid.Cancel(); });
        }
    };
    ASSERT_TRUE(grid.Begin());
    ASSERT_EQ(ErrorSequence::ERROR_CANCELED, CodeOf([&grid] { grid.RunAll(); }));
    const unsigned runsBefore = leaf->runs;
    leaf->onRun = nullptr;
    FromControlThread([&grid] { grid.Reset(); });
    ASSERT_TRUE(grid.Begin());
    const Outcome outcome = RunNow([&grid] { return grid.RunAll(); });
    EXPECT_EQ(-1, outcome.code) << outcome.what;
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(runsBefore + 3, leaf->runs);
}

// The grid's child ignores the Cancel made during its step and finishes normally: only the
// grid knows. It fails before its next step with line 184, and no leaf begins a step after
// the Cancel, whether the grid is the root or the child of a list.
TEST(RunRequests, AGridWhoseChildIgnoresTheCancelFailsBeforeItsNextStep) {
    for (const bool underList : {false, true}) {
        SCOPED_TRACE(underList ? "grid under a list" : "grid at the root");
        LogCapture log;
        boost::shared_ptr<SequenceTimeGrid> grid = ZeroGrid();
        boost::shared_ptr<Leaf> deaf = NewLeaf(3);
        deaf->ignoresCancel = true;
        boost::shared_ptr<Leaf> after = NewLeaf(1);
        grid->AddSequence(deaf);
        grid->AddSequence(after);
        deaf->onRun = [&grid, &deaf] {
            if (deaf->runs == 1) {
                FromControlThread([&grid] { grid->Cancel(); });
            }
        };
        SequenceList root(1, false);
        root.AddSequence(grid);
        const Outcome outcome = RunNow([&] {
            if (underList) {
                return root.RunAll();
            }
            return grid->Begin() && grid->RunAll();
        });
        EXPECT_EQ(int(ErrorSequence::ERROR_CANCELED), outcome.code);
        EXPECT_THAT(outcome.what, HasSubstr("SequenceTimeGrid(184)"));
        EXPECT_EQ(1u, deaf->runs) << "steps began after Cancel returned";
        EXPECT_EQ(0u, after->runs);
    }
}

}  // namespace
