// SPDX-License-Identifier: MIT
// The base of the steps that produce one image per repetition (x-ray and offset frames).
// It reserves the step's buffers in the pool of its image size at construction, keeps the
// buffers filled during the latest run in `images` (element i holds repetition i) until
// the next Begin or its destruction, and lets the host and processing steps read them with
// GetImage. Derived steps borrow one buffer per RunOne through `client` and append it.
//
// Threads: Begin, RunOne and the destruction run on the run thread and change `images`;
// GetImage reads it between runs or from the run thread (inside a callback, for example),
// never concurrently with a run. The pool behind `client` has a lock of its own. The other
// operations are those of SequenceBase.
#pragma once

#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <korvane-seq/ImageAcquisition.h>
#include <korvane-seq/ImagePool.h>
#include <korvane-seq/SequenceBase.h>
#include <korvane-seq/SequenceException.h>

namespace korvane {

class KORVANE_SEQ_API SequenceImage : public SequenceBase {
public:
    /// The host function that fills a frame into the buffer it is given.
    typedef boost::function<void(boost::shared_ptr<ImageAcquisition<unsigned short> >&)>
        AcquireFunction;

    /// Reserves `length` buffers of width x height pixels in the pool of that size, so
    /// that they exist before the first run; a length of 2^31 or more creates none ahead
    /// (see ImagePool::Grow), its frames are allocated as a run takes them. Throws
    /// std::length_error, before touching any pool, when the byte size of one frame does
    /// not fit in 32 bits. Thread that builds the tree.
    SequenceImage(unsigned length, unsigned width, unsigned height);
    /// Gives the images back, withdraws the reservation and unregisters from the pool.
    /// Never throws.
    ~SequenceImage() override;

    /// Gives the images of the previous run back to the pool, then begins as every step
    /// does; false for length 0. Never fails for want of memory: room for the run's images
    /// is made ahead only when it can be had. Run thread.
    bool Begin() override;

    /// The image of repetition `index` of the latest run, or an empty pointer when there is
    /// none. Between runs or on the run thread; never throws.
    boost::shared_ptr<ImageAcquisition<unsigned short> > GetImage(unsigned index);

protected:
    /// One frame for a derived RunOne: borrows a buffer, appends it to `images` and hands
    /// element `current` to `acquire`. Any failure (too many repetitions, no memory, an
    /// empty or throwing `acquire`) raises `message` with `file`, `line` and `error`;
    /// otherwise counts the step and moves `timeStep` towards the measured time. Run
    /// thread.
    void AcquireFrame(const AcquireFunction& acquire, const char* message, const char* file,
                      int line, ErrorSequence::Code error);

    std::vector<boost::shared_ptr<ImageAcquisition<unsigned short> > > images;
    boost::shared_ptr<ImagePoolClient<unsigned short> > client;

private:
    void GiveBackImages();
    void ReserveRoomForTheRun();
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceImage;
#endif
