// SPDX-License-Identifier: MIT
// Pooled image buffers as NumPy arrays. An array views the buffer's pixels without a copy
// and keeps the buffer alive; while any array views a buffer, the buffer is kept out of the
// pool, so the pool never lends it again and the array's pixels never change under it.
//
// Threads: the arrays are made and dropped with the GIL held; HoldBackViewed runs on the
// run thread without it. The registry's lock is a leaf: nothing else is taken under it.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include <pybind11/numpy.h>

#include <korvane-seq/ImagePool.h>

#include "Callables.h"

namespace korvane_python {

typedef ImagePool<unsigned short> Pool;

/// A (height, width) uint16 array over the buffer's pixels; read-only unless `writable`.
/// With the GIL held.
py::array ImageArray(const ImagePtr& image, bool writable);

/// The array of `image`, or None for an empty pointer. With the GIL held.
py::object ImageOrNone(const ImagePtr& image, bool writable);

/// Takes the buffers that an array still views out of `images`, so that the step's Begin or
/// destruction does not give them back to `pool`; each goes back when its last array is
/// dropped. Run thread (or whichever thread begins or destroys the step); no GIL needed.
void HoldBackViewed(ImageList& images, Pool* pool);

/// Arrays alive over `image`. Any thread.
std::size_t ViewCount(const Image* image);

// An image step of the library whose buffers stay out of the pool while arrays view them.
template <class Step>
class ViewedImageStep : public Step {
public:
    template <class... Args>
    explicit ViewedImageStep(Args&&... args) : Step(std::forward<Args>(args)...) {}
    ~ViewedImageStep() override { HoldBackViewed(this->images, PoolOf()); }

    bool Begin() override {
        HoldBackViewed(this->images, PoolOf());
        return Step::Begin();
    }

    Pool* PoolOf() const { return this->client ? this->client->GetPool() : nullptr; }
};

void BindImagePools(py::module_& module);

}  // namespace korvane_python
