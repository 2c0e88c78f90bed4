// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceImage.h>

#include <new>
#include <stdexcept>

#include <korvane-seq/XTime.h>

#include "Clock.h"

SequenceImage::SequenceImage(unsigned length, unsigned width, unsigned height)
    : SequenceBase(length) {
    // A size whose frames cannot be allocated would otherwise register a pool and a client
    // before failing, or not fail at all for length 0.
    ImageAcquisition<unsigned short>::CheckedPixelCount(width, height);
    client = ImagePoolRegistry::Instance().GetClient<unsigned short>(width, height);
    client->Reserve(length);
}

SequenceImage::~SequenceImage() {
    // Only the pool's lock can fail here, which a sound mutex never does. If it fails all
    // the same, the rest is dropped: buffers still lent stay lent, so the pool never lends
    // them again, and the reservation stays in the pool. Nothing is freed twice.
    try {
        GiveBackImages();
        client->Unreserve(length);
        client->Disconnect();
    } catch (...) {
    }
}

bool SequenceImage::Begin() {
    GiveBackImages();
    ReserveRoomForTheRun();
    return SequenceBase::Begin();
}

boost::shared_ptr<ImageAcquisition<unsigned short> > SequenceImage::GetImage(unsigned index) {
    if (index < images.size()) {
        return images[index];
    }
    return boost::shared_ptr<ImageAcquisition<unsigned short> >();
}

void SequenceImage::AcquireFrame(const AcquireFunction& acquire, const char* message,
                                 const char* file, int line, ErrorSequence::Code error) {
    const korvane_detail::SteadyTime start = korvane_detail::SteadyNow();
    bool failed = false;
    try {
        if (current >= length) {
            throw std::out_of_range("no repetition left");
        }
        images.push_back(client->Acquire());
        // at(): a caller that moved on with Next without running leaves no image there.
        acquire(images.at(current));
    } catch (...) {
        failed = true;
    }
    if (failed) {
        RaiseSequenceError(message, file, line, error);
    }
    ++nbSteps;
    _UpdateTimeStep(korvane_detail::MillisecondsSince(start));
}

void SequenceImage::ReserveRoomForTheRun() {
    // Room for the whole run now, so that taking frames allocates nothing. It is an
    // optimisation only, and Begin must not fail for it: a length the pool never grows to
    // ahead (its frames are allocated as the run takes them anyway) asks for no room, and
    // room that cannot be had is done without.
    if (length > korvane_detail::largestGrowTarget) {
        return;
    }
    try {
        images.reserve(length);
    } catch (const std::bad_alloc&) {
    }
}

void SequenceImage::GiveBackImages() {
    if (!images.empty()) {
        client->GiveBack(images);
        images.clear();
    }
}
