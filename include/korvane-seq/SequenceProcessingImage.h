// SPDX-License-Identifier: MIT
// A processing step whose host function receives the images of the image steps registered
// with it: one list, step after step in the order of AddSequenceImage, one entry per
// repetition of each step (an empty pointer for a repetition without an image). The list
// belongs to the call; the buffers stay lent to their image steps. Its room is kept from
// one call to the next, so that a warm run gathers without allocating.
//
// Threads: RunOne runs on the run thread, gathers the images there without a lock (the
// image steps change them only on the same thread, or between runs) and calls the
// function there. Cancel behaves as in SequenceProcessing.
#pragma once

#include <list>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <korvane-seq/ImageAcquisition.h>
#include <korvane-seq/SequenceImage.h>
#include <korvane-seq/SequenceProcessing.h>

namespace korvane {

class KORVANE_SEQ_API SequenceProcessingImage : public SequenceProcessing {
public:
    typedef std::vector<boost::shared_ptr<ImageAcquisition<unsigned short> > > Images;

    /// `processImages` is copied and may be empty.
    SequenceProcessingImage(unsigned length, boost::function<bool(Images&)> processImages);
    ~SequenceProcessingImage() override;

    /// Registers an image step whose images the function receives; the same step may be
    /// added more than once. The pointer must not be empty. Before any run, on the thread
    /// that builds the tree.
    void AddSequenceImage(boost::shared_ptr<SequenceImage> sequenceImage);

    /// Gathers the images and calls the function once with them; returns its result, and
    /// IsStopped then reads its negation. An empty function throws boost::bad_function_call,
    /// and the function's own exceptions pass through unchanged. Run thread; blocks while
    /// the function runs.
    bool RunOne() override;

protected:
    std::list<boost::shared_ptr<SequenceImage> > sequenceImages;
    boost::function<bool(Images&)> processImages;

private:
    Images gathered;         // run thread: the list of the call under way; kept for its room
    bool gathering = false;  // run thread: a call is under way
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceProcessingImage;
#endif
