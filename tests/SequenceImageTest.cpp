#include <korvane-seq/ImagePool.h>
#include <korvane-seq/SequenceImage.h>
#include <korvane-seq/SequenceOffset.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short>> ImagePtr;
typedef ImagePool<unsigned short> Pool;

// An image step that follows the derived steps' protocol without a host function: one
// borrowed buffer appended per repetition.
class FrameStep : public SequenceImage {
public:
    using SequenceImage::client;
    using SequenceImage::images;
    using SequenceImage::SequenceImage;

    bool RunOne() override {
        images.push_back(client->Acquire());
        ++nbSteps;
        return true;
    }
};

// Begins the step and runs `frames` repetitions of it, fewer when it ends before.
void RunFrames(SequenceImage& step, unsigned frames) {
    if (!step.Begin()) {
        return;
    }
    for (unsigned i = 0; i < frames; ++i) {
        ASSERT_TRUE(step.RunOne());
        if (!step.Next()) {
            return;
        }
    }
}

Pool* PoolOf(unsigned width, unsigned height) {
    for (ImagePoolBase* pool : ImagePoolRegistry::Instance().GetPools()) {
        if (pool->GetWidth() == width && pool->GetHeight() == height &&
            pool->GetPixelType() == typeid(unsigned short)) {
            return static_cast<Pool*>(pool);
        }
    }
    return nullptr;
}

// The pool is shared by the whole process: every test uses a width of its own.

TEST(SequenceImageTest, ConstructionReservesTheBuffersOfANewSize) {
    const std::size_t pools = ImagePoolRegistry::Instance().GetPools().size();
    FrameStep step(3, 301, 2);
    EXPECT_EQ(pools + 1, ImagePoolRegistry::Instance().GetPools().size());
    Pool* pool = PoolOf(301, 2);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(pool, step.client->GetPool());
    EXPECT_EQ(3u, step.client->GetReservation());
    EXPECT_EQ(3u, pool->GetBuffers().size());
    EXPECT_TRUE(pool->GetInUse().empty());
    EXPECT_TRUE(step.images.empty());
    EXPECT_FALSE(step.GetImage(0));
    // The base leaves the time estimate as every step starts it.
    EXPECT_EQ(0u, step.GetTotalTime());
}

struct ImagesRow {
    int line;
    unsigned framesRun;
    bool beginAgain;
    std::vector<int> expected;  // GetImage(0..3): buffer 1, 2, 3 of the pool, or 0 for none
};

TEST(SequenceImageTest, GetImageAcrossRunsAndBegin) {
    const ImagesRow rows[] = {
        {__LINE__, 0, false, {0, 0, 0, 0}},
        {__LINE__, 3, false, {1, 2, 3, 0}},
        // A run stopped after 2 of 3 repetitions.
        {__LINE__, 2, false, {1, 2, 0, 0}},
        {__LINE__, 1, false, {1, 0, 0, 0}},
        // Begin gives the images back.
        {__LINE__, 3, true, {0, 0, 0, 0}},
    };
    unsigned width = 302;
    for (const ImagesRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        FrameStep step(3, ++width, 1);
        const Pool::ImageList buffers = step.client->GetPool()->GetBuffers();
        RunFrames(step, row.framesRun);
        if (row.beginAgain) {
            EXPECT_TRUE(step.Begin());
            EXPECT_TRUE(step.client->GetPool()->GetInUse().empty());
        }
        for (unsigned index = 0; index < row.expected.size(); ++index) {
            const int name = row.expected[index];
            const ImagePtr expected = name == 0 ? ImagePtr() : buffers[name - 1];
            EXPECT_EQ(expected, step.GetImage(index)) << "index " << index;
        }
        EXPECT_FALSE(step.GetImage(4000000000u));
    }
}

TEST(SequenceImageTest, TheNextRunReceivesTheSameBuffersInTheSameOrder) {
    FrameStep step(3, 310, 1);
    RunFrames(step, 3);
    const std::vector<ImagePtr> first = step.images;
    ImagePtr hostCopy = step.GetImage(1);
    hostCopy->pixels[0] = 4242;

    RunFrames(step, 3);
    EXPECT_EQ(first, step.images);
    // The copy the host kept across Begin is still valid; the new run may write into it.
    EXPECT_EQ(4242, hostCopy->pixels[0]);
    EXPECT_EQ(hostCopy, step.GetImage(1));
    EXPECT_EQ(3u, step.client->GetPool()->GetBuffers().size());
}

TEST(SequenceImageTest, BeginReservesRoomForTheWholeRun) {
    FrameStep step(40, 311, 1);
    EXPECT_TRUE(step.Begin());
    EXPECT_GE(step.images.capacity(), 40u);
    RunFrames(step, 40);
    RunFrames(step, 40);
    EXPECT_GE(step.images.capacity(), 40u);
    EXPECT_EQ(40u, step.images.size());
}

// A step of 2^31 frames or more: built at once with no buffers ahead (the pool never grows
// that far), and begun like any other, without room made for its images; its frames are
// allocated as the run takes them.
TEST(SequenceImageTest, ALengthOf2To31OrMoreBeginsWithoutBuffersAhead) {
    unsigned width = 312;
    for (unsigned length : {2147483648u, 2147483649u, 4294967295u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::unique_ptr<FrameStep> step(new FrameStep(length, ++width, 1));
        Pool* pool = step->client->GetPool();
        EXPECT_EQ(length, step->client->GetReservation());
        EXPECT_TRUE(pool->GetBuffers().empty());
        step->Cancel();
        ASSERT_TRUE(step->Begin());
        EXPECT_EQ(0u, step->GetCurrent());
        EXPECT_FALSE(step->IsStopped());
        EXPECT_LT(step->images.capacity(), 1000u);
        RunFrames(*step, 3);
        EXPECT_EQ(3u, step->GetCurrent());
        EXPECT_EQ(3u, step->images.size());
        EXPECT_EQ(3u, pool->GetBuffers().size());
        ASSERT_TRUE(step->Begin());
        EXPECT_TRUE(pool->GetInUse().empty());
        step.reset();
        EXPECT_TRUE(pool->GetBuffers().empty());
        EXPECT_EQ(0u, pool->GetClientCount());
    }
}

struct TrimRow {
    int line;
    bool longerFirst;  // destroy the step of length 5 first
    unsigned afterFirst;
};

TEST(SequenceImageTest, TwoStepsOfOneSizeShareAPoolThatTrimsAsTheyGo) {
    const TrimRow rows[] = {
        {__LINE__, true, 3},
        {__LINE__, false, 5},
    };
    unsigned width = 320;
    for (const TrimRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        ++width;
        std::unique_ptr<FrameStep> shorter(new FrameStep(3, width, 1));
        std::unique_ptr<FrameStep> longer(new FrameStep(5, width, 1));
        Pool* pool = shorter->client->GetPool();
        EXPECT_EQ(pool, longer->client->GetPool());
        EXPECT_EQ(5u, pool->GetBuffers().size());
        EXPECT_EQ(2u, pool->GetClientCount());

        // A run of each; the one destroyed first gives its buffers back.
        RunFrames(*shorter, 3);
        RunFrames(*longer, 5);
        EXPECT_EQ(8u, pool->GetBuffers().size());
        shorter->Begin();
        if (row.longerFirst) {
            longer.reset();
        } else {
            shorter.reset();
        }
        EXPECT_EQ(row.afterFirst, pool->GetBuffers().size());
        EXPECT_EQ(1u, pool->GetClientCount());
        longer.reset();
        shorter.reset();
        EXPECT_EQ(0u, pool->GetBuffers().size());
        EXPECT_EQ(0u, pool->GetClientCount());
        EXPECT_TRUE(pool->GetInUse().empty());
    }
}

TEST(SequenceImageTest, LengthZero) {
    FrameStep step(0, 330, 1);
    EXPECT_FALSE(step.Begin());
    EXPECT_EQ(0u, step.client->GetReservation());
    EXPECT_EQ(0u, step.client->GetPool()->GetBuffers().size());
}

TEST(SequenceImageTest, DestroyingAStepWhoseImagesTheHostHolds) {
    std::vector<boost::weak_ptr<ImageAcquisition<unsigned short>>> watched;
    std::vector<ImagePtr> host;
    Pool* pool = nullptr;
    {
        FrameStep step(2, 331, 1);
        pool = step.client->GetPool();
        RunFrames(step, 2);
        host = step.images;
        for (const ImagePtr& image : host) {
            watched.push_back(image);
        }
    }
    // The trim dropped the buffers from the pool; the host's copies keep them alive.
    EXPECT_TRUE(pool->GetBuffers().empty());
    EXPECT_TRUE(pool->GetInUse().empty());
    EXPECT_FALSE(watched[0].expired());
    host[0]->pixels[0] = 1;
    host.clear();
    EXPECT_TRUE(watched[0].expired());
    EXPECT_TRUE(watched[1].expired());
}

TEST(SequenceImageTest, ASizeTooLargeFailsBeforeTouchingAnyPool) {
    const std::size_t pools = ImagePoolRegistry::Instance().GetPools().size();
    for (unsigned length : {0u, 1u, 3u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        try {
            FrameStep step(length, 70000, 70000);
            ADD_FAILURE() << "constructed";
        } catch (const std::length_error& error) {
            EXPECT_NE(std::string::npos, std::string(error.what()).find("70000 x 70000"))
                << error.what();
        }
        try {
            FrameStep step(length, 65536, 32768);
            ADD_FAILURE() << "constructed";
        } catch (const std::length_error&) {
        }
    }
    // A byte size that wraps past 2^64 to 2^32 - 2 is refused as well, by every image step.
    EXPECT_THROW(FrameStep(0, 4294967295u, 2147483649u), std::length_error);
    EXPECT_THROW(SequenceOffset(0, 4294967295u, 2147483649u, SequenceImage::AcquireFunction()),
                 std::length_error);
    EXPECT_EQ(pools, ImagePoolRegistry::Instance().GetPools().size());
    EXPECT_EQ(nullptr, PoolOf(70000, 70000));
    EXPECT_EQ(nullptr, PoolOf(4294967295u, 2147483649u));
}

}  // namespace
