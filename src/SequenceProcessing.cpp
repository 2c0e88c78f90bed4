// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceProcessing.h>
#include <korvane-seq/SequenceProcessingImage.h>

#include <utility>

#include <korvane-seq/XTime.h>

#include "Clock.h"

using korvane_detail::SteadyNow;

SequenceProcessing::SequenceProcessing(unsigned length, boost::function<bool()> process)
    : SequenceBase(length), process(std::move(process)) {}

SequenceProcessing::~SequenceProcessing() = default;

bool SequenceProcessing::RunOne() {
    return RunAccounted(SteadyNow(), process);
}

bool SequenceProcessing::RunAccounted(korvane_detail::SteadyTime start,
                                      const boost::function<bool()>& call) {
    // While the function runs, the step already counts at its estimated duration.
    ++nbSteps;
    const unsigned estimate = timeStep;
    elapsedTime += estimate;
    const bool result = call();
    stopped = !result;
    const int measured = korvane_detail::MillisecondsSince(start);
    // Over the whole step elapsedTime grows by exactly the measured time (modulo 2^32).
    elapsedTime += static_cast<unsigned>(measured) - estimate;
    _UpdateTimeStep(measured);
    return result;
}

bool SequenceProcessing::Wait(bool /*anyChild*/) {
    return false;
}

SequenceProcessingImage::SequenceProcessingImage(unsigned length,
                                                 boost::function<bool(Images&)> processImages)
    : SequenceProcessing(length, boost::function<bool()>()),
      processImages(std::move(processImages)) {}

// Members go in reverse order: processImages first, then the references to the image
// steps.
SequenceProcessingImage::~SequenceProcessingImage() = default;

void SequenceProcessingImage::AddSequenceImage(boost::shared_ptr<SequenceImage> sequenceImage) {
    sequenceImages.push_back(std::move(sequenceImage));
}

namespace {

// Marks the kept list as taken for the length of one call and empties it when the call
// ends, by an exception too, so that the buffers are held no longer than the call.
class ListInUse {
public:
    ListInUse(bool& inUse, SequenceProcessingImage::Images& images)
        : outermost(!inUse), inUse(inUse), images(images) {
        inUse = true;
    }
    ~ListInUse() {
        images.clear();
        if (outermost) {
            inUse = false;
        }
    }
    ListInUse(const ListInUse&) = delete;
    ListInUse& operator=(const ListInUse&) = delete;

private:
    const bool outermost;
    bool& inUse;
    SequenceProcessingImage::Images& images;
};

}  // namespace

bool SequenceProcessingImage::RunOne() {
    const korvane_detail::SteadyTime start = SteadyNow();
    // One entry per repetition of each image step; an empty pointer where a repetition
    // has no image. The list belongs to this call: the function may change it freely, and
    // it is emptied when the call ends. Its room is kept for the next call, so that a warm
    // run gathers without allocating; a call made from inside the function gets a list of
    // its own.
    Images nested;
    Images& images = gathering ? nested : gathered;
    const ListInUse inUse(gathering, images);
    std::size_t entries = 0;
    for (const auto& step : sequenceImages) {
        entries += step->GetLength();
    }
    images.reserve(entries);
    for (const auto& step : sequenceImages) {
        for (unsigned index = 0; index < step->GetLength(); ++index) {
            images.push_back(step->GetImage(index));
        }
    }
    return RunAccounted(start, [this, &images] { return processImages(images); });
}
