#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceOffset.h>
#include <korvane-seq/SequenceProcessing.h>
#include <korvane-seq/SequenceProcessingImage.h>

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

typedef SequenceProcessingImage::Images Images;
typedef boost::shared_ptr<ImageAcquisition<unsigned short>> Image;

// An offset step whose frames carry the number of the frame in their first pixel.
boost::shared_ptr<SequenceOffset> ImageStep(unsigned length) {
    static unsigned short frames = 0;
    return boost::shared_ptr<SequenceOffset>(
        new SequenceOffset(length, 4, 2, [](Image& image) { image->pixels[0] = ++frames; }));
}

// Runs `step` for `repetitions` of its repetitions, then stops it.
void RunStopped(SequenceImage& step, unsigned repetitions) {
    ASSERT_TRUE(step.Begin());
    for (unsigned run = 0; run < repetitions; ++run) {
        ASSERT_TRUE(step.RunOne());
        if (run + 1 < repetitions) {
            ASSERT_TRUE(step.Next());
        }
    }
    step.Cancel();
    EXPECT_FALSE(step.Next());
}

Images ImagesOf(SequenceImage& step) {
    Images images;
    for (unsigned index = 0; index < step.GetLength(); ++index) {
        images.push_back(step.GetImage(index));
    }
    return images;
}

Images Concatenated(std::initializer_list<Images> blocks) {
    Images all;
    for (const Images& block : blocks) {
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

class SequenceProcessingImageTest : public ::testing::Test {
protected:
    // A step whose function records the list it receives and answers `result`.
    boost::shared_ptr<SequenceProcessingImage> Processing(unsigned length) {
        return boost::shared_ptr<SequenceProcessingImage>(
            new SequenceProcessingImage(length, [this](Images& images) {
                if (keepLists) {
                    received.push_back(images);
                }
                if (onProcess) {
                    onProcess(images);
                }
                return result;
            }));
    }

    std::vector<Images> received;  // copies of the lists received, while keepLists
    bool keepLists = true;
    std::function<void(Images&)> onProcess;
    bool result = true;
};

TEST_F(SequenceProcessingImageTest, WithoutImageStepsTheListIsEmpty) {
    auto processing = Processing(1);
    ASSERT_TRUE(processing->Begin());
    EXPECT_TRUE(processing->RunOne());
    ASSERT_EQ(1u, received.size());
    EXPECT_TRUE(received[0].empty());
    EXPECT_EQ(1u, processing->GetNbSteps());
}

struct GatherRow {
    int line;
    std::vector<int> added;  // indexes into the image steps, in the order added
};

// One entry per repetition of each registered step, step after step in the order added,
// with empty pointers where a repetition has no image.
TEST_F(SequenceProcessingImageTest, GathersTheImagesOfEveryRegisteredStep) {
    auto a = ImageStep(2);
    auto b = ImageStep(3);
    RunStopped(*a, 2);
    RunStopped(*b, 1);
    const Images imagesOfA = ImagesOf(*a);
    const Images imagesOfB = ImagesOf(*b);
    ASSERT_TRUE(imagesOfA[0] && imagesOfA[1] && imagesOfB[0]);
    EXPECT_EQ((Images{imagesOfB[0], Image(), Image()}), imagesOfB);
    EXPECT_NE(imagesOfA[0], imagesOfA[1]);

    const std::vector<Images> byStep = {imagesOfA, imagesOfB};
    const GatherRow rows[] = {
        {__LINE__, {0, 1}},
        {__LINE__, {1, 0}},
        // The same step added twice stands twice in the list, where it was added.
        {__LINE__, {0, 1, 0}},
        {__LINE__, {1, 1}},
    };
    for (const GatherRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        received.clear();
        auto processing = Processing(1);
        Images expected;
        for (int index : row.added) {
            processing->AddSequenceImage(index == 0 ? a : b);
            expected = Concatenated({expected, byStep[index]});
        }
        ASSERT_TRUE(processing->Begin());
        EXPECT_TRUE(processing->RunOne());
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(expected, received[0]);
    }
    // The function sees the frames the host acquired.
    EXPECT_EQ(imagesOfA[0]->pixels[0] + 1, imagesOfA[1]->pixels[0]);
}

TEST_F(SequenceProcessingImageTest, AStepBegunButNotRunGivesEmptyPointers) {
    auto a = ImageStep(2);
    RunStopped(*a, 2);
    ASSERT_TRUE(a->Begin());
    auto processing = Processing(1);
    processing->AddSequenceImage(a);
    ASSERT_TRUE(processing->Begin());
    EXPECT_TRUE(processing->RunOne());
    EXPECT_EQ((std::vector<Images>{Images(2)}), received);
}

// The list is the call's own: clearing it takes nothing from the image steps, and once
// the call is over it holds no buffer.
TEST_F(SequenceProcessingImageTest, TheFunctionMayClearItsList) {
    auto a = ImageStep(2);
    RunStopped(*a, 2);
    const Images before = ImagesOf(*a);
    const long uses = before[0].use_count();
    keepLists = false;
    auto processing = Processing(1);
    processing->AddSequenceImage(a);
    long usesInside = 0;
    onProcess = [&](Images& images) {
        usesInside = before[0].use_count();
        images.clear();
    };
    ASSERT_TRUE(processing->Begin());
    EXPECT_TRUE(processing->RunOne());
    EXPECT_EQ(uses + 1, usesInside);
    EXPECT_EQ(before, ImagesOf(*a));
    EXPECT_EQ(uses, before[0].use_count());
}

TEST_F(SequenceProcessingImageTest, AFalseResultStopsTheRunAfterTheImageSteps) {
    auto a = ImageStep(2);
    auto processing = Processing(2);
    processing->AddSequenceImage(a);
    result = false;
    SequenceList list(2, false);
    list.AddSequence(a);
    list.AddSequence(processing);
    EXPECT_FALSE(list.RunAll());
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(ImagesOf(*a), received[0]);
    EXPECT_TRUE(received[0][0] && received[0][1]);
    EXPECT_TRUE(processing->IsStopped());
    EXPECT_EQ(1u, processing->GetNbSteps());
}

TEST_F(SequenceProcessingImageTest, FailuresPassThroughAndReleaseTheList) {
    auto a = ImageStep(1);
    RunStopped(*a, 1);
    const Image image = a->GetImage(0);
    const long uses = image.use_count();

    SequenceProcessingImage empty(1, boost::function<bool(Images&)>());
    empty.AddSequenceImage(a);
    keepLists = false;
    auto throwing = Processing(1);
    throwing->AddSequenceImage(a);
    onProcess = [](Images&) { throw std::runtime_error("host failure"); };
    for (SequenceProcessingImage* step : {&empty, throwing.get()}) {
        step->SetTimeStep(30);
        ASSERT_TRUE(step->Begin());
    }
    EXPECT_THROW(empty.RunOne(), boost::bad_function_call);
    EXPECT_THROW(throwing->RunOne(), std::runtime_error);
    for (SequenceProcessingImage* step : {&empty, throwing.get()}) {
        EXPECT_EQ(1u, step->GetNbSteps());
        EXPECT_EQ(30u, step->GetElapsedTime());
        EXPECT_FALSE(step->IsStopped());
    }
    EXPECT_EQ(uses, image.use_count());
}

TEST_F(SequenceProcessingImageTest, ATrueResultClearsACancelThatCameDuringTheFunction) {
    auto processing = Processing(1);
    bool stoppedInside = false;
    onProcess = [&](Images&) {
        std::thread control([&] { processing->Cancel(); });
        control.join();
        stoppedInside = processing->IsStopped();
    };
    ASSERT_TRUE(processing->Begin());
    EXPECT_TRUE(processing->RunOne());
    EXPECT_TRUE(stoppedInside);
    EXPECT_FALSE(processing->IsStopped());
    EXPECT_FALSE(processing->Wait(true));
    EXPECT_FALSE(processing->Wait(false));
}

}  // namespace
