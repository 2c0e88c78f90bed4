/*
 * Drives SequenceNull steps on the test's own thread to check what they take from the base:
 * position, stop flag and time estimate. RunGeneric supplies the calling order: Begin once, then
 * RunOne and Next in turn until one returns false. MeasuredStep opens up the estimate so that a
 * table of measurements can be checked against it.
 */
#include <korvane-seq/SequenceNull.h>

#include <gtest/gtest.h>

namespace {

// Exposes the protected estimate update of the base.
class MeasuredStep : public SequenceNull {
public:
    explicit MeasuredStep(unsigned length) : SequenceNull(length) {}
    using SequenceBase::_UpdateTimeStep;
    unsigned TimeStep() const { return timeStep; }
};

// A false Begin gives 0 without calling RunOne. The count goes up before RunOne, so a step whose
// RunOne fails still counts.
unsigned RunGeneric(SequenceBase& step, std::vector<unsigned>* currents = nullptr) {
    unsigned runs = 0;
    if (!step.Begin()) {
        return runs;
    }
    do {
        if (currents) {
            currents->push_back(step.GetCurrent());
        }
        ++runs;
        if (!step.RunOne()) {
            break;
        }
    } while (step.Next());
    return runs;
}

TEST(SequenceBase, BeginReportsWhetherThereIsAnythingToRun) {
    SequenceNull empty(0);
    EXPECT_FALSE(empty.Begin());

    SequenceNull single(1);
    EXPECT_TRUE(single.Begin());
    EXPECT_FALSE(single.Next());
    // The Next that returns false still advances: a finished step rests at its length.
    EXPECT_EQ(1u, single.GetCurrent());
}

TEST(SequenceBase, GenericDrivingWalksEveryRepetition) {
    SequenceNull step(3);
    std::vector<unsigned> currents;
    EXPECT_EQ(3u, RunGeneric(step, &currents));
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), currents);
    EXPECT_EQ(3u, step.GetCurrent());
}

TEST(SequenceBase, CancelStopsNextWithoutAdvancingUntilBegin) {
    SequenceNull step(3);
    ASSERT_TRUE(step.Begin());
    step.Cancel();
    EXPECT_TRUE(step.IsStopped());
    EXPECT_FALSE(step.Next());
    EXPECT_EQ(0u, step.GetCurrent());
    // The refused Next does not use up the cancel; the Begin below clears it.
    EXPECT_TRUE(step.IsStopped());
    EXPECT_TRUE(step.Begin());
    EXPECT_FALSE(step.IsStopped());
}

TEST(SequenceBase, UpdateTimeStepMovesHalfwayTowardsTheMeasurement) {
    struct Row {
        int line;
        unsigned seed;
        std::vector<int> measurements;
        unsigned expected;
    };
    // A measurement of -1 leaves the estimate alone. Otherwise the sum is halved and rounded down:
    // 1000 and 1201 give 1100, and four times 100 from 0 gives 50, 75, 87, 93.
    const Row rows[] = {
        {__LINE__, 0, {-1}, 0},
        {__LINE__, 1000, {-1}, 1000},
        {__LINE__, 1000, {1000}, 1000},
        {__LINE__, 1000, {1201}, 1100},
        {__LINE__, 0, {100}, 50},
        {__LINE__, 0, {100, 100, 100, 100}, 93},
        {__LINE__, 1000, {200}, 600},
        // The sum is formed in 32-bit unsigned arithmetic and may wrap.
        {__LINE__, 0xFFFFFFFFu, {2}, 0},
    };
    for (const Row& row : rows) {
        MeasuredStep step(1);
        step.SetTimeStep(row.seed);
        for (int measured : row.measurements) {
            step._UpdateTimeStep(measured);
        }
        EXPECT_EQ(row.expected, step.TimeStep()) << "row at line " << row.line;
    }
}

TEST(SequenceBase, QueriesOfTheBase) {
    SequenceNull step(4);
    step.SetTimeStep(250);
    EXPECT_EQ(1000u, step.GetTotalTime());
    EXPECT_EQ(4u, step.GetLength());
    EXPECT_EQ(4u, step.GetTotalLength());
    EXPECT_TRUE(step.Wait(true));
    EXPECT_TRUE(step.Wait(false));
    EXPECT_EQ(0u, step.Prepare(boost::xtime()));
}

TEST(SequenceNull, CountsNoStepAndNoTimeOverRuns) {
    SequenceNull step(5);
    EXPECT_EQ(5u, RunGeneric(step));
    // The second run is full length because Begin puts the position back to 0.
    EXPECT_EQ(5u, RunGeneric(step));
    EXPECT_EQ(0u, step.GetNbSteps());
    EXPECT_EQ(0u, step.GetElapsedTime());
}

}  // namespace
