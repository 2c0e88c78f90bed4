/*
 * Drives SequenceList through RecordingStep children and compares the order in which they ran.
 * Each step appends its name and repetition to the fixture's trace, so "B1" is the second
 * repetition of B. Tests either call RunAll or go by hand through Begin, then RunOne and Next in
 * turn, to stop at a chosen position. Callbacks in onRun let a test cancel, reset or throw while
 * the list is inside a child's step. A restartable list answers a cancel by repeating the current
 * repetition, a plain one by raising an error.
 */
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "RecordingStep.h"

namespace {

typedef RecordingStep::Trace Trace;

class SequenceListTest : public ::testing::Test {
protected:
    // Gives each step the same trace, so the runs of different children end up in one common
    // order.
    boost::shared_ptr<RecordingStep> Step(const std::string& name, unsigned length) {
        return boost::shared_ptr<RecordingStep>(new RecordingStep(name, length, trace));
    }

    Trace trace;
    LogCapture log;
};

// Exposes the protected members that some tests look at.
class InspectableList : public SequenceList {
public:
    using SequenceList::canceled;
    using SequenceList::nbStepsOffset;
    using SequenceList::SequenceList;
};

struct WalkRow {
    int line;
    unsigned listLength;
    std::vector<std::pair<std::string, unsigned>> children;
    Trace expectedRuns;
    // The list's GetCurrent after the run, that is, the repetitions it completed; lower than
    // listLength when the list ended early.
    unsigned expectedCurrent;
};

TEST_F(SequenceListTest, WalkingOrder) {
    const WalkRow rows[] = {
        {__LINE__, 2, {{"A", 2}, {"B", 1}}, {"A0", "A1", "B0", "A0", "A1", "B0"}, 2},
        // The list's own length is not looked at by Begin.
        {__LINE__, 0, {{"A", 3}}, {"A0", "A1", "A2"}, 1},
        // A first child of length 0 is passed over by Begin, but not when the next
        // repetition starts: the list then ends early.
        {__LINE__, 2, {{"Z", 0}, {"A", 1}}, {"A0"}, 1},
        // One in the middle ends each repetition: the third child never runs.
        {__LINE__, 2, {{"A", 1}, {"Z", 0}, {"C", 1}}, {"A0", "A0"}, 2},
        {__LINE__, 3, {{"A", 1}}, {"A0", "A0", "A0"}, 3},
    };
    for (const WalkRow& row : rows) {
        // The trace belongs to the fixture and would otherwise still hold the runs of the row
        // before.
        trace.clear();
        SequenceList list(row.listLength, false);
        for (const auto& child : row.children) {
            list.AddSequence(Step(child.first, child.second));
        }
        // RunAll is true for the rows that end early as well; only the trace and the count show
        // the difference.
        EXPECT_TRUE(list.RunAll()) << "row at line " << row.line;
        EXPECT_EQ(row.expectedRuns, trace) << "row at line " << row.line;
        EXPECT_EQ(row.expectedCurrent, list.GetCurrent()) << "row at line " << row.line;
    }
}

TEST_F(SequenceListTest, NestedListsAreWalkedLeafByLeaf) {
    SequenceList root(1, false);
    boost::shared_ptr<SequenceList> inner(new SequenceList(2, false));
    inner->AddSequence(Step("B", 1));
    inner->AddSequence(Step("C", 2));
    root.AddSequence(Step("A", 1));
    root.AddSequence(inner);
    // One pass of root is A once plus two passes of inner at 1 + 2 steps: 1 + 2 * 3 = 7, the
    // number of entries in the trace below.
    EXPECT_EQ(7u, root.GetTotalLength());
    EXPECT_TRUE(root.RunAll());
    EXPECT_EQ((Trace{"A0", "B0", "C0", "C1", "B0", "C0", "C1"}), trace);
}

// Without children nothing can begin, so RunAll is false, Wait returns the opposite of its
// argument and the sums are 0.
TEST_F(SequenceListTest, EmptyList) {
    SequenceList list(1, false);
    EXPECT_FALSE(list.Begin());
    EXPECT_FALSE(list.RunAll());
    EXPECT_FALSE(list.Wait(true));
    EXPECT_TRUE(list.Wait(false));
    EXPECT_EQ(0u, list.GetTotalTime());
    EXPECT_EQ(0u, list.GetTotalLength());
    EXPECT_EQ(0u, list.GetElapsedTime());
    EXPECT_EQ(0u, list.GetSpendTime());
    EXPECT_EQ(0u, list.GetNbSteps());
}

TEST_F(SequenceListTest, FalseFromAChildEndsTheRunWithoutError) {
    SequenceList list(2, false);
    auto a = Step("A", 3);
    // The callback sets the result that the same RunOne returns: true for A0, false for A1. A1 is
    // still in the trace because it did run, and the list stays at repetition 0, which never
    // finished.
    a->onRun = [](RecordingStep& step) { step.runResult = step.GetCurrent() != 1; };
    list.AddSequence(a);
    list.AddSequence(Step("B", 1));
    EXPECT_FALSE(list.RunAll());
    EXPECT_EQ((Trace{"A0", "A1"}), trace);
    EXPECT_EQ(0u, list.GetCurrent());
}

TEST_F(SequenceListTest, CancelOfAPlainListRaisesAfterTheChildStep) {
    InspectableList list(2, false);
    auto a = Step("A", 2);
    // Cancels from inside A0. The step is allowed to return before the list raises, so A0 is
    // recorded and neither A1 nor B0 follows.
    a->onRun = [&list](RecordingStep&) { list.Cancel(); };
    list.AddSequence(a);
    list.AddSequence(Step("B", 1));
    try {
        list.RunAll();
        FAIL() << "no exception";
    } catch (const SequenceException& error) {
        EXPECT_STREQ(".\\SequenceList(159): sequence canceled", error.what());
        EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
    }
    EXPECT_EQ((Trace{"A0"}), trace);
    EXPECT_EQ(std::vector<std::string>{"[E] .\\SequenceList(159): sequence canceled\n"},
              log.Texts());
    // Cancel records itself but does not stop the list directly.
    EXPECT_TRUE(list.canceled);
}

TEST_F(SequenceListTest, CancelOfARestartableListRestartsTheRepetition) {
    SequenceList list(2, true);
    auto a = Step("A", 1);
    auto b = Step("B", 2);
    // Limits the cancel to the first B0. The trace is then A0 B0 for the broken attempt, A0 B0 B1
    // for its repeat and A0 B0 B1 for the second repetition; cancelling at each B0 would never let
    // the list finish.
    bool cancelOnce = true;
    b->onRun = [&](RecordingStep& step) {
        if (cancelOnce && step.GetCurrent() == 0) {
            cancelOnce = false;
            list.Cancel();
        }
    };
    list.AddSequence(a);
    list.AddSequence(b);
    EXPECT_TRUE(list.RunAll());
    EXPECT_EQ((Trace{"A0", "B0", "A0", "B0", "B1", "A0", "B0", "B1"}), trace);
    EXPECT_EQ(2u, list.GetCurrent());
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(SequenceListTest, CancelLeavesTheListNotStoppedAndReachesTheCurrentChild) {
    InspectableList list(1, false);
    auto a = Step("A", 1);
    a->recordProtocol = true;
    list.AddSequence(a);
    ASSERT_TRUE(list.Begin());
    // Drops the entry that Begin recorded, so that only the effect of Cancel is compared.
    trace.clear();
    list.Cancel();
    EXPECT_FALSE(list.IsStopped());
    EXPECT_TRUE(list.canceled);
    EXPECT_TRUE(a->IsStopped());
    EXPECT_EQ(Trace{"A.Cancel"}, trace);
}

// On a list that is not restartable, Reset reaches the child but moves nothing: no steps are
// discounted, and A stays at the repetition 1 that Next had reached.
TEST_F(SequenceListTest, ResetOfAPlainListOnlyPassesItOn) {
    InspectableList list(3, false);
    auto a = Step("A", 2);
    a->recordProtocol = true;
    list.AddSequence(a);
    ASSERT_TRUE(list.Begin());
    ASSERT_TRUE(list.RunOne());
    ASSERT_TRUE(list.Next());
    trace.clear();
    list.Reset();
    EXPECT_EQ(Trace{"A.Reset"}, trace);
    EXPECT_EQ(0u, list.nbStepsOffset);
    EXPECT_EQ(1u, a->GetCurrent());
}

TEST_F(SequenceListTest, ResetOfARestartableListDiscountsTheStepsBegun) {
    InspectableList list(3, true);
    for (const char* name : {"A", "B", "C"}) {
        list.AddSequence(Step(name, 1));
    }
    ASSERT_TRUE(list.Begin());
    for (int step = 0; step < 4; ++step) {  // repetition 0, then A of repetition 1
        ASSERT_TRUE(list.RunOne());
        ASSERT_TRUE(list.Next());
    }
    ASSERT_EQ(1u, list.GetCurrent());
    ASSERT_EQ(4u, list.GetNbSteps());
    // Set by hand, without a Cancel, to show that Reset clears the flag.
    list.canceled = true;

    list.Reset();
    EXPECT_EQ(0u, list.GetCurrent());
    // Two repetitions had begun, at three steps each: 2 * 3 = 6, although only A of the second one
    // had run.
    EXPECT_EQ(6u, list.nbStepsOffset);
    EXPECT_FALSE(list.canceled);
    // 4 steps done, 6 discounted: reported as 0, not as a wrapped value.
    EXPECT_EQ(0u, list.GetNbSteps());

    // The pending restart makes the next Next stay put, then the first child runs.
    trace.clear();
    ASSERT_TRUE(list.Next());
    ASSERT_TRUE(list.RunOne());
    EXPECT_EQ(Trace{"A0"}, trace);
}

TEST_F(SequenceListTest, ResetDuringAChildStepIsCarriedOutWhenTheStepReturns) {
    InspectableList list(2, true);
    auto a = Step("A", 1);
    auto b = Step("B", 1);
    // Starts at a value no repetition here reaches, so the later check for 1 also proves that the
    // callback ran.
    unsigned currentSeenInsideStep = 99;
    bool resetOnce = true;
    b->onRun = [&](RecordingStep&) {
        if (resetOnce && list.GetCurrent() == 1) {
            resetOnce = false;
            list.Reset();
            // Nothing of the list moved while its child is inside RunOne.
            currentSeenInsideStep = list.GetCurrent();
        }
    };
    list.AddSequence(a);
    list.AddSequence(b);
    EXPECT_TRUE(list.RunAll());
    EXPECT_EQ(1u, currentSeenInsideStep);
    // The first four entries are repetitions 0 and 1, with the Reset inside the second B0; the
    // last four are both repetitions again from the start. The offset of 4 checked below is those
    // two repetitions of two steps.
    EXPECT_EQ((Trace{"A0", "B0", "A0", "B0", "A0", "B0", "A0", "B0"}), trace);
    EXPECT_EQ(2u, list.GetCurrent());
    EXPECT_EQ(4u, list.nbStepsOffset);
}

TEST_F(SequenceListTest, GetSpendTimeCountsChildrenBeforeAndAtTheCurrentOne) {
    SequenceList list(1, false);
    std::vector<boost::shared_ptr<RecordingStep>> steps;
    for (const char* name : {"A", "B", "C"}) {
        steps.push_back(Step(name, 1));
        steps.back()->SetTimeStep(100);
        list.AddSequence(steps.back());
    }
    // Before Begin there is no current child: every child counts in full.
    EXPECT_EQ(600u, list.GetSpendTime());
    ASSERT_TRUE(list.Begin());
    ASSERT_TRUE(list.RunOne());
    // Moves on to B, which leaves A before the current child and C after it.
    ASSERT_TRUE(list.Next());
    EXPECT_EQ(300u, list.GetSpendTime());
    EXPECT_EQ(300u, list.GetTotalTime());
}

TEST_F(SequenceListTest, AggregatesOverChildren) {
    SequenceList list(2, false);
    auto a = Step("A", 2);
    auto b = Step("B", 3);
    a->SetTimeStep(10);
    b->SetTimeStep(100);
    list.AddSequence(a);
    list.AddSequence(b);
    // Each repetition has 2 + 3 steps, so two make 10. The time weights the same steps: 2 * (2 *
    // 10 + 3 * 100) = 640.
    EXPECT_EQ(10u, list.GetTotalLength());
    EXPECT_EQ(2u * (20u + 300u), list.GetTotalTime());
    EXPECT_TRUE(list.RunAll());
    EXPECT_EQ(10u, list.GetNbSteps());
    EXPECT_TRUE(list.Wait(true));
}

TEST_F(SequenceListTest, ChildExceptionsPassThroughAndKeepThePosition) {
    SequenceList list(1, false);
    auto a = Step("A", 1);
    auto b = Step("B", 2);
    // Thrown after B0 was recorded but before Next could move B on, hence B0 in the trace and B
    // still at repetition 0. The list hands the exception on with its type unchanged.
    b->onRun = [](RecordingStep&) { throw std::runtime_error("host failure"); };
    list.AddSequence(a);
    list.AddSequence(b);
    EXPECT_THROW(list.RunAll(), std::runtime_error);
    EXPECT_EQ((Trace{"A0", "B0"}), trace);
    EXPECT_EQ(0u, b->GetCurrent());
}

TEST_F(SequenceListTest, ARunCanBeRepeated) {
    SequenceList list(1, false);
    list.AddSequence(Step("A", 2));
    EXPECT_TRUE(list.RunAll());
    // RunAll begins the list afresh, so a second run needs no Reset in between and gives the same
    // steps.
    EXPECT_TRUE(list.RunAll());
    EXPECT_EQ((Trace{"A0", "A1", "A0", "A1"}), trace);
}

}  // namespace
