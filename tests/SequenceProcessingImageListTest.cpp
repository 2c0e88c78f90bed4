// The list that a SequenceProcessingImage hands its function: built anew for every call
// (whatever the previous call did to it), released when the call ends, by an exception
// too, a list of its own for a call made from inside the function, and no allocation in a
// warm run.
#include <korvane-seq/SequenceProcessingImage.h>
#include <korvane-seq/SequenceXRay.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "AllocationCounter.h"

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short>> ImagePtr;
typedef SequenceProcessingImage::Images Images;

// An x-ray step of `length` frames of a size of its own, run to its end, so that it holds
// one image per repetition.
boost::shared_ptr<SequenceXRay> RunXRay(unsigned length, unsigned width) {
    boost::shared_ptr<SequenceXRay> step(new SequenceXRay(
        length, width, 3, [](ImagePtr& image) { image->pixels[0] = 7; }, boost::function<void()>(),
        0));
    for (bool more = step->Begin(); more; more = step->Next()) {
        step->RunOne();
    }
    return step;
}

TEST(SequenceProcessingImageListTest, EachCallGetsTheImagesWhateverThePreviousCallDidToItsList) {
    const boost::shared_ptr<SequenceXRay> xray = RunXRay(3, 901);
    std::vector<std::size_t> sizes;
    std::vector<bool> sameImages;
    SequenceProcessingImage processing(1, [&](Images& images) {
        sizes.push_back(images.size());
        sameImages.push_back(images.size() == 3 && images[0] == xray->GetImage(0) &&
                             images[1] == xray->GetImage(1) && images[2] == xray->GetImage(2));
        // Changes to the list belong to this call only.
        images.push_back(ImagePtr());
        images.erase(images.begin());
        return true;
    });
    processing.AddSequenceImage(xray);
    ASSERT_TRUE(processing.RunOne());
    ASSERT_TRUE(processing.RunOne());
    EXPECT_EQ((std::vector<std::size_t>{3, 3}), sizes);
    EXPECT_EQ((std::vector<bool>{true, true}), sameImages);
}

TEST(SequenceProcessingImageListTest, TheListIsReleasedWhenTheCallEnds) {
    const boost::shared_ptr<SequenceXRay> xray = RunXRay(2, 902);
    const ImagePtr image = xray->GetImage(0);
    const long before = image.use_count();
    long during = 0;
    const struct {
        int line;
        bool raise;
    } rows[] = {{__LINE__, false}, {__LINE__, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        SequenceProcessingImage processing(1, [&](Images& images) {
            during = images[0].use_count();
            if (row.raise) {
                throw std::runtime_error("host failure");
            }
            return true;
        });
        processing.AddSequenceImage(xray);
        if (row.raise) {
            EXPECT_THROW(processing.RunOne(), std::runtime_error);
        } else {
            EXPECT_TRUE(processing.RunOne());
        }
        // The list held one more reference while the call ran, and none after it.
        EXPECT_EQ(before + 1, during);
        EXPECT_EQ(before, image.use_count());
    }
}

TEST(SequenceProcessingImageListTest, ACallFromInsideTheFunctionGetsAListOfItsOwn) {
    const boost::shared_ptr<SequenceXRay> xray = RunXRay(2, 903);
    SequenceProcessingImage* self = nullptr;
    int depth = 0;
    std::vector<std::size_t> outerBefore;
    std::vector<std::size_t> outerAfter;
    std::vector<std::size_t> inner;
    SequenceProcessingImage processing(1, [&](Images& images) {
        if (++depth == 1) {
            images.push_back(ImagePtr());
            outerBefore.push_back(images.size());
            self->RunOne();
            outerAfter.push_back(images.size());
        } else {
            inner.push_back(images.size());
        }
        --depth;
        return true;
    });
    self = &processing;
    processing.AddSequenceImage(xray);
    ASSERT_TRUE(processing.RunOne());
    EXPECT_EQ((std::vector<std::size_t>{3}), outerBefore);
    EXPECT_EQ((std::vector<std::size_t>{3}), outerAfter);
    EXPECT_EQ((std::vector<std::size_t>{2}), inner);
}

TEST(SequenceProcessingImageListTest, AWarmCallAllocatesNothing) {
    const boost::shared_ptr<SequenceXRay> first = RunXRay(10, 904);
    const boost::shared_ptr<SequenceXRay> second = RunXRay(5, 905);
    std::size_t received = 0;
    SequenceProcessingImage processing(1, [&](Images& images) {
        received = images.size();
        return true;
    });
    processing.AddSequenceImage(first);
    processing.AddSequenceImage(second);
    const auto call = [&] {
        countAllocations = true;
        const long before = allocations;
        EXPECT_TRUE(processing.RunOne());
        countAllocations = false;
        return allocations - before;
    };
    // The first call allocates the list, which shows the count sees the library's
    // allocations.
    EXPECT_GT(call(), 0);
    EXPECT_EQ(0, call());
    EXPECT_EQ(15u, received);
}

}  // namespace
