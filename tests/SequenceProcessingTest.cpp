#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceProcessing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/function.hpp>

namespace {

using std::chrono::milliseconds;

// Exposes the estimate, which the tests follow from measurement to measurement.
class TestProcessing : public SequenceProcessing {
public:
    using SequenceProcessing::SequenceProcessing;
    unsigned TimeStep() const { return timeStep; }
};

// The estimate after a measurement, as SequenceBase computes it.
unsigned Followed(unsigned estimate, unsigned measured) {
    return measured == estimate ? estimate : (estimate + measured) / 2;
}

// Reads a query from another thread, as a control thread would while the function runs.
template <class Query>
unsigned FromAnotherThread(Query query) {
    unsigned value = 0;
    std::thread reader([&] { value = query(); });
    reader.join();
    return value;
}

TEST(SequenceProcessingTest, AccountsEachCallAtItsMeasuredDuration) {
    const unsigned sleep = 15;
    for (const unsigned seed : {0u, 40u}) {
        SCOPED_TRACE("seeded with " + std::to_string(seed));
        TestProcessing* self = nullptr;
        std::vector<unsigned> elapsedInside, stepsInside;
        TestProcessing step(2, [&] {
            elapsedInside.push_back(FromAnotherThread([&] { return self->GetElapsedTime(); }));
            stepsInside.push_back(FromAnotherThread([&] { return self->GetNbSteps(); }));
            std::this_thread::sleep_for(milliseconds(sleep));
            return true;
        });
        self = &step;
        step.SetTimeStep(seed);
        ASSERT_TRUE(step.Begin());

        unsigned elapsed = 0;
        unsigned estimate = seed;
        for (unsigned run = 0; run < 2; ++run) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(step.RunOne());
            const auto outer =
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            // While the function ran, the step counted at its estimate already.
            EXPECT_EQ(elapsed + estimate, elapsedInside[run]);
            EXPECT_EQ(run + 1, stepsInside[run]);
            // Over the whole step, the elapsed time grew by the measured duration.
            const unsigned measured = step.GetElapsedTime() - elapsed;
            EXPECT_GE(measured, sleep);
            EXPECT_LE(measured, outer + 1);
            EXPECT_EQ(Followed(estimate, measured), step.TimeStep());
            EXPECT_EQ(2 * step.TimeStep(), step.GetTotalTime());
            EXPECT_FALSE(step.IsStopped());
            elapsed = step.GetElapsedTime();
            estimate = step.TimeStep();
            step.Next();
        }
        EXPECT_EQ(2u, step.GetNbSteps());
    }
}

TEST(SequenceProcessingTest, AFalseResultStopsTheRun) {
    unsigned calls = 0;
    boost::shared_ptr<SequenceProcessing> step(new SequenceProcessing(3, [&] {
        ++calls;
        return false;
    }));
    SequenceList list(1, false);
    list.AddSequence(step);
    EXPECT_FALSE(list.RunAll());
    EXPECT_EQ(1u, calls);
    EXPECT_TRUE(step->IsStopped());
    EXPECT_EQ(1u, step->GetNbSteps());
}

struct FailureRow {
    int line;
    bool cancelBefore;
};

// An empty function or one that throws: the exception passes through unchanged, after the
// step was counted at its estimate; the stopped flag and the estimate are left alone.
TEST(SequenceProcessingTest, FailuresPassThroughAfterTheStepWasCounted) {
    const FailureRow rows[] = {{__LINE__, false}, {__LINE__, true}};
    for (const FailureRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        TestProcessing empty(1, boost::function<bool()>());
        TestProcessing throwing(1, []() -> bool { throw std::runtime_error("host failure"); });
        for (TestProcessing* step : {&empty, &throwing}) {
            step->SetTimeStep(30);
            ASSERT_TRUE(step->Begin());
            if (row.cancelBefore) {
                step->Cancel();
            }
        }
        EXPECT_THROW(empty.RunOne(), boost::bad_function_call);
        EXPECT_THROW(throwing.RunOne(), std::runtime_error);
        for (TestProcessing* step : {&empty, &throwing}) {
            EXPECT_EQ(1u, step->GetNbSteps());
            EXPECT_EQ(30u, step->GetElapsedTime());
            EXPECT_EQ(30u, step->TimeStep());
            EXPECT_EQ(row.cancelBefore, step->IsStopped());
        }
    }
}

// Cancel does not interrupt the function, and a true result clears the flag it set.
TEST(SequenceProcessingTest, ATrueResultClearsACancelThatCameDuringTheFunction) {
    SequenceProcessing* self = nullptr;
    bool stoppedInside = false;
    SequenceProcessing step(1, [&] {
        std::thread control([&] { self->Cancel(); });
        control.join();
        stoppedInside = self->IsStopped();
        return true;
    });
    self = &step;
    ASSERT_TRUE(step.Begin());
    EXPECT_TRUE(step.RunOne());
    EXPECT_TRUE(stoppedInside);
    EXPECT_FALSE(step.IsStopped());
}

TEST(SequenceProcessingTest, TakesNoTimeSlot) {
    SequenceProcessing step(1, [] { return true; });
    EXPECT_FALSE(step.Wait(true));
    EXPECT_FALSE(step.Wait(false));
}

}  // namespace
