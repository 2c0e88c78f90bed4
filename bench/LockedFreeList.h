// SPDX-License-Identifier: MIT
// The floor of the pool figures: the least a locked pool of shared buffers does, a lock
// and a shared pointer handed out and taken back per buffer, with the buffers made up
// front.
//
// Threads: Acquire and Release from any thread; each holds the lock only for one vector
// operation.
#pragma once

#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <korvane-seq/ImageAcquisition.h>

namespace korvane_bench {

class LockedFreeList {
public:
    typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;

    /// `size` buffers of width x height pixels.
    LockedFreeList(unsigned size, unsigned width, unsigned height) {
        free.reserve(size);
        for (unsigned i = 0; i < size; ++i) {
            free.push_back(ImagePtr(new ImageAcquisition<unsigned short>(width, height)));
        }
    }
    /// A free buffer; the caller never takes more than the list was made with.
    ImagePtr Acquire() {
        std::lock_guard<std::mutex> lock(mutex);
        ImagePtr buffer = free.back();
        free.pop_back();
        return buffer;
    }
    void Release(const ImagePtr& buffer) {
        std::lock_guard<std::mutex> lock(mutex);
        free.push_back(buffer);
    }

private:
    std::mutex mutex;
    std::vector<ImagePtr> free;  // guarded by mutex
};

}  // namespace korvane_bench
