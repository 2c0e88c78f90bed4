#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceListAll.h>
#include <korvane-seq/SequenceListForGrid.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "LogCapture.h"
#include "RaisedCode.h"
#include "RecordingStep.h"

namespace {

typedef RecordingStep::Trace Trace;
typedef std::vector<std::pair<std::string, unsigned>> Children;

class CountedListTest : public ::testing::Test {
protected:
    boost::shared_ptr<RecordingStep> Step(const std::string& name, unsigned length) {
        return boost::shared_ptr<RecordingStep>(new RecordingStep(name, length, trace));
    }

    template <class List>
    boost::shared_ptr<List> Build(unsigned length, bool restartable, const Children& children) {
        boost::shared_ptr<List> list(new List(length, restartable));
        for (const auto& child : children) {
            steps.push_back(Step(child.first, child.second));
            list->AddSequence(steps.back());
        }
        return list;
    }

    Trace trace;
    std::vector<boost::shared_ptr<RecordingStep>> steps;
    LogCapture log;
};

// The queue of lengths is the same in both lists.
template <class List>
class LengthQueueTest : public CountedListTest {};

typedef ::testing::Types<SequenceListAll, SequenceListForGrid> CountedLists;
// Names the typed tests by their list class rather than by 0 and 1.
struct CountedListNames {
    template <class List>
    static std::string GetName(int) {
        return std::is_same<List, SequenceListAll>::value ? "SequenceListAll"
                                                          : "SequenceListForGrid";
    }
};
TYPED_TEST_SUITE(LengthQueueTest, CountedLists, CountedListNames);

TYPED_TEST(LengthQueueTest, TheFirstCountIsTakenAtOnceTheOthersAreQueued) {
    auto list = this->template Build<TypeParam>(1, false, {{"A", 1}});
    this->steps[0]->recordProtocol = true;
    list->AddLength(5);
    EXPECT_EQ(5u, list->GetLength());
    list->AddLength(3);
    EXPECT_EQ(5u, list->GetLength());
    EXPECT_TRUE(this->trace.empty()) << "AddLength begins nothing";

    ASSERT_TRUE(list->RunAll());
    EXPECT_EQ(5u, list->GetCurrent());
    this->trace.clear();
    EXPECT_TRUE(list->NextLength());
    EXPECT_EQ(3u, list->GetLength());
    // NextLength begins the list again.
    EXPECT_EQ(0u, list->GetCurrent());
    EXPECT_EQ(Trace{"A.Begin"}, this->trace);

    EXPECT_FALSE(list->NextLength());
    EXPECT_EQ(3u, list->GetLength());

    // A count added later is queued behind the used ones.
    list->AddLength(7);
    EXPECT_EQ(3u, list->GetLength());
    EXPECT_TRUE(list->NextLength());
    EXPECT_EQ(7u, list->GetLength());
    EXPECT_FALSE(list->NextLength());
}

TYPED_TEST(LengthQueueTest, NextLengthWithoutCountsChangesNothing) {
    auto list = this->template Build<TypeParam>(4, false, {{"A", 1}});
    this->steps[0]->recordProtocol = true;
    EXPECT_FALSE(list->NextLength());
    EXPECT_EQ(4u, list->GetLength());
    EXPECT_TRUE(this->trace.empty());
}

TYPED_TEST(LengthQueueTest, NextLengthIsFalseWhenNoChildBegins) {
    auto list = this->template Build<TypeParam>(1, false, {{"Z", 0}});
    list->AddLength(2);
    list->AddLength(6);
    EXPECT_FALSE(list->NextLength());
    EXPECT_EQ(6u, list->GetLength());
}

struct AllRow {
    int line;
    unsigned length;
    Children children;
    bool expectedResult;
    Trace expectedRuns;
    unsigned expectedCurrent;
};

TEST_F(CountedListTest, ListAllRunsEveryRepetitionInOneRunOne) {
    const AllRow rows[] = {
        {__LINE__,
         3,
         {{"A", 1}, {"B", 2}},
         true,
         {"A0", "B0", "B1", "A0", "B0", "B1", "A0", "B0", "B1"},
         3},
        {__LINE__, 1, {{"A", 2}}, true, {"A0", "A1"}, 1},
        // Length 0 runs nothing.
        {__LINE__, 0, {{"A", 1}}, false, {}, 0},
        // No child begins.
        {__LINE__, 2, {{"Z", 0}}, false, {}, 0},
        // A child of length 0 is passed over by the begin of a pass, and one in the middle
        // ends each pass.
        {__LINE__, 2, {{"Z", 0}, {"A", 1}}, true, {"A0", "A0"}, 2},
        {__LINE__, 2, {{"A", 1}, {"Z", 0}, {"C", 1}}, true, {"A0", "A0"}, 2},
    };
    for (const AllRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        trace.clear();
        auto list = Build<SequenceListAll>(row.length, false, row.children);
        EXPECT_EQ(row.expectedResult, list->RunAll());
        EXPECT_EQ(row.expectedRuns, trace);
        EXPECT_EQ(row.expectedCurrent, list->GetCurrent());
        // Until the next Begin there is nothing left to run.
        trace.clear();
        EXPECT_FALSE(list->RunOne());
        EXPECT_TRUE(trace.empty());
    }
}

TEST_F(CountedListTest, ListAllIsASingleStepToItsParent) {
    SequenceList parent(2, false);
    parent.AddSequence(Build<SequenceListAll>(2, false, {{"A", 1}}));
    parent.AddSequence(Step("B", 1));
    EXPECT_TRUE(parent.RunAll());
    EXPECT_EQ((Trace{"A0", "A0", "B0", "A0", "A0", "B0"}), trace);
}

struct CancelRow {
    int line;
    bool restartable;
    bool cancelList;  // Cancel on the list instead of on the child itself
    unsigned cancelAtRun;
    Trace expectedRuns;
    unsigned expectedCurrent;
    bool expectedCanceled;  // RunAll raises "sequence canceled"
};

// A child that comes back cancelled on its own ends only the pass under way; the count
// goes on, and after the last pass the list is finished, not stopped. A Cancel of the list
// itself ends the list as a cancelled step (a restartable one repeats the pass): no later
// pass begins.
TEST_F(CountedListTest, ListAllChildCancelledDuringAPass) {
    const CancelRow rows[] = {
        {__LINE__, false, false, 1, {"A0", "A0", "A1", "B0", "A0", "A1", "B0"}, 3, false},
        {__LINE__, false, false, 4, {"A0", "A1", "B0", "A0", "A1", "A0", "A1", "B0"}, 3, false},
        {__LINE__, false, false, 5, {"A0", "A1", "B0", "A0", "A1", "B0", "A0"}, 3, false},
        {__LINE__, false, true, 1, {"A0"}, 0, true},
        {__LINE__, false, true, 5, {"A0", "A1", "B0", "A0", "A1", "B0", "A0"}, 2, true},
        {__LINE__,
         true,
         true,
         4,
         {"A0", "A1", "B0", "A0", "A1", "A0", "A1", "B0", "A0", "A1", "B0"},
         3,
         false},
    };
    for (const CancelRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        trace.clear();
        steps.clear();
        log.Clear();
        auto list = Build<SequenceListAll>(3, row.restartable, {{"A", 2}, {"B", 1}});
        unsigned runs = 0;
        steps[0]->onRun = [&](RecordingStep& step) {
            if (++runs == row.cancelAtRun) {
                row.cancelList ? list->Cancel() : step.Cancel();
            }
        };
        if (row.expectedCanceled) {
            EXPECT_EQ(ErrorSequence::ERROR_CANCELED, CodeOf([&] { list->RunAll(); }));
            EXPECT_EQ(std::vector<std::string>{"[E] .\\SequenceList(159): sequence canceled\n"},
                      log.Texts());
        } else {
            EXPECT_TRUE(list->RunAll());
            EXPECT_TRUE(log.Texts().empty()) << "no error is raised";
            EXPECT_FALSE(list->IsStopped());
        }
        EXPECT_EQ(row.expectedRuns, trace);
        EXPECT_EQ(row.expectedCurrent, list->GetCurrent());
    }
}

// Under a parent, a list that cancelled itself is a cancelled child: a plain parent
// raises, a restartable one starts its repetition again, and nothing after it runs.
TEST_F(CountedListTest, ListAllCancelledInItsLastPassEndsItsParent) {
    for (const bool parentRestartable : {false, true}) {
        SCOPED_TRACE(parentRestartable ? "restartable parent" : "plain parent");
        trace.clear();
        steps.clear();
        SequenceList parent(1, parentRestartable);
        auto list = Build<SequenceListAll>(2, true, {{"A", 1}});
        parent.AddSequence(list);
        parent.AddSequence(Step("B", 1));
        unsigned runs = 0;
        steps[0]->onRun = [&](RecordingStep&) {
            if (++runs == 2) {
                parent.Cancel();
            }
        };
        if (parentRestartable) {
            EXPECT_TRUE(parent.RunAll());
            EXPECT_EQ((Trace{"A0", "A0", "A0", "A0", "A0", "B0"}), trace);
        } else {
            EXPECT_EQ(ErrorSequence::ERROR_CANCELED, CodeOf([&] { parent.RunAll(); }));
            EXPECT_EQ((Trace{"A0", "A0", "A0"}), trace);
        }
    }
}

TEST_F(CountedListTest, ListAllFalseFromAChildEndsTheRun) {
    auto list = Build<SequenceListAll>(3, false, {{"A", 2}, {"B", 1}});
    steps[1]->runResult = false;
    EXPECT_FALSE(list->RunAll());
    EXPECT_EQ((Trace{"A0", "A1", "B0"}), trace);
    EXPECT_EQ(0u, list->GetCurrent());
}

struct GridRow {
    int line;
    unsigned length;
    bool expectedResult;
    Trace expectedRuns;
    unsigned expectedCurrent;
};

TEST_F(CountedListTest, ListForGridOnItsOwnRunsLengthPasses) {
    const GridRow rows[] = {
        {__LINE__, 2, true, {"A0", "B0", "B1", "A0", "B0", "B1"}, 2},
        {__LINE__, 1, true, {"A0", "B0", "B1"}, 1},
        {__LINE__, 0, false, {}, 0},
    };
    for (const GridRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        trace.clear();
        auto list = Build<SequenceListForGrid>(row.length, false, {{"A", 1}, {"B", 2}});
        EXPECT_EQ(row.expectedResult, list->RunAll());
        EXPECT_EQ(row.expectedRuns, trace);
        EXPECT_EQ(row.expectedCurrent, list->GetCurrent());
    }
}

TEST_F(CountedListTest, ListForGridRunOneRunsOnePassAndLeavesTheCount) {
    auto list = Build<SequenceListForGrid>(2, false, {{"A", 1}, {"B", 2}});
    ASSERT_TRUE(list->Begin());
    EXPECT_TRUE(list->RunOne());
    EXPECT_EQ((Trace{"A0", "B0", "B1"}), trace);
    EXPECT_EQ(0u, list->GetCurrent());
    // The parent's Next moves to the next repetition.
    EXPECT_TRUE(list->Next());
    EXPECT_EQ(1u, list->GetCurrent());
    EXPECT_TRUE(list->RunOne());
    EXPECT_FALSE(list->Next());
    EXPECT_EQ(2u, list->GetCurrent());
    EXPECT_FALSE(list->RunOne());
}

struct GridChildRow {
    int line;
    Children siblings;
    Trace expectedRuns;
};

TEST_F(CountedListTest, ListForGridAsTheChildOfAListRunsWholePasses) {
    const GridChildRow rows[] = {
        {__LINE__, {}, {"A0", "B0", "B1", "A0", "B0", "B1"}},
        {__LINE__, {{"C", 1}}, {"A0", "B0", "B1", "A0", "B0", "B1", "C0"}},
    };
    for (const GridChildRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        trace.clear();
        SequenceList parent(1, false);
        auto grid = Build<SequenceListForGrid>(2, false, {{"A", 1}, {"B", 2}});
        parent.AddSequence(grid);
        for (const auto& sibling : row.siblings) {
            parent.AddSequence(Step(sibling.first, sibling.second));
        }
        EXPECT_TRUE(parent.RunAll());
        EXPECT_EQ(row.expectedRuns, trace);
        EXPECT_EQ(2u, grid->GetCurrent());
    }
}

// A child cancelled during a pass leaves the list stopped; the parent's call of the
// list's Next then restarts the pass or raises "sequence canceled".
TEST_F(CountedListTest, ListForGridChildCancelledDuringAPass) {
    for (const bool restartable : {true, false}) {
        SCOPED_TRACE(restartable ? "restartable" : "not restartable");
        trace.clear();
        steps.clear();
        SequenceList parent(1, false);
        auto grid = Build<SequenceListForGrid>(2, restartable, {{"A", 1}, {"B", 2}});
        parent.AddSequence(grid);
        bool cancelOnce = true;
        steps[1]->onRun = [&](RecordingStep& step) {
            if (cancelOnce) {
                cancelOnce = false;
                step.Cancel();
            }
        };
        if (restartable) {
            EXPECT_TRUE(parent.RunAll());
            EXPECT_EQ((Trace{"A0", "B0", "A0", "B0", "B1", "A0", "B0", "B1"}), trace);
        } else {
            try {
                parent.RunAll();
                ADD_FAILURE() << "no exception";
            } catch (const SequenceException& error) {
                EXPECT_STREQ(".\\SequenceList(159): sequence canceled", error.what());
            }
            EXPECT_EQ((Trace{"A0", "B0"}), trace);
        }
    }
}

// A Reset that sends a restartable list back to its first repetition ends the pass under
// way where it stands.
TEST_F(CountedListTest, ListForGridResetDuringAPassEndsThePass) {
    auto grid = Build<SequenceListForGrid>(2, true, {{"A", 1}, {"B", 1}});
    bool resetOnce = true;
    steps[0]->onRun = [&](RecordingStep&) {
        if (resetOnce) {
            resetOnce = false;
            grid->Reset();
        }
    };
    ASSERT_TRUE(grid->Begin());
    EXPECT_TRUE(grid->RunOne());
    EXPECT_EQ(Trace{"A0"}, trace);
    EXPECT_EQ(0u, grid->GetCurrent());
    // The restart was taken: the next pass runs in full.
    EXPECT_TRUE(grid->RunOne());
    EXPECT_EQ((Trace{"A0", "A0", "B0"}), trace);
}

// A pass that ends at a child that cannot begin (length 0) is over: the parent's Next
// moves the list on instead of stepping that child, which never began. Before, a list run
// one pass per step restarted its pass for ever, and an all-at-once list answered its
// parent's next step with false, so the run ended early. `guard` stops a run that loops.
TEST_F(CountedListTest, APassEndedByAChildThatCannotBeginIsOverForTheParent) {
    struct Row {
        int line;
        bool forGrid;
        Trace expected;
    };
    const Row rows[] = {
        {__LINE__, true, {"A0", "A0", "C0"}},
        {__LINE__, false, {"A0", "A0", "C0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        trace.clear();
        steps.clear();
        SequenceList parent(1, false);
        const Children children = {{"A", 1}, {"Z", 0}, {"B", 1}};
        boost::shared_ptr<SequenceList> list;
        if (row.forGrid) {
            list = Build<SequenceListForGrid>(2, false, children);
        } else {
            list = Build<SequenceListAll>(2, false, children);
        }
        parent.AddSequence(list);
        parent.AddSequence(Step("C", 1));
        steps[0]->onRun = [this](RecordingStep&) {
            if (trace.size() > 10) {
                throw std::runtime_error("the run loops");
            }
        };
        EXPECT_TRUE(parent.RunAll());
        EXPECT_EQ(row.expected, trace);
        EXPECT_EQ(0u, steps[1]->GetCurrent()) << "the child that cannot begin is never stepped";
        EXPECT_EQ(2u, list->GetCurrent()) << "a finished list stands at its length";
    }
}

// A step that resets its list from inside its own Next: the Reset lands between two steps
// of the list, as one from a control thread may.
class ResettingStep : public RecordingStep {
public:
    using RecordingStep::RecordingStep;
    bool Next() override {
        const bool more = RecordingStep::Next();
        if (resetOnce != nullptr) {
            SequenceList* list = resetOnce;
            resetOnce = nullptr;
            list->Reset();
        }
        return more;
    }
    SequenceList* resetOnce = nullptr;
};

// A Reset between two steps of an all-at-once list restarts it at the first step of
// repetition 0, which then runs once: before, it ran twice in a row without a Next between
// (an x-ray frame taken twice, one buffer lent beyond the step's repetitions).
TEST_F(CountedListTest, ListAllResetBetweenStepsRunsTheFirstStepOnce) {
    SequenceListAll list(1, true);
    boost::shared_ptr<ResettingStep> step(new ResettingStep("A", 2, trace));
    list.AddSequence(step);
    step->resetOnce = &list;
    EXPECT_TRUE(list.RunAll());
    EXPECT_EQ((Trace{"A0", "A0", "A1"}), trace);
    EXPECT_EQ(3u, step->GetNbSteps());
}

TEST_F(CountedListTest, GetTotalTime) {
    const Children children = {{"A", 1}, {"B", 1}};
    auto all = Build<SequenceListAll>(4, false, children);
    auto grid = Build<SequenceListForGrid>(4, false, children);
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i]->SetTimeStep(i % 2 == 0 ? 100 : 200);
    }
    EXPECT_EQ(1200u, all->GetTotalTime());
    EXPECT_EQ(300u, grid->GetTotalTime());
}

}  // namespace
