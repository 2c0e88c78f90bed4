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
#include "Frames.h"

namespace korvane_python {

typedef ImagePool<unsigned short> Pool;

/// A (height, width) uint16 array over the buffer's pixels; read-only unless `writable`.
/// With the GIL held.
py::array ImageArray(const ImagePtr& image, bool writable);

/// The array of `image`, or None for an empty pointer. With the GIL held.
py::object ImageOrNone(const ImagePtr& image, bool writable);

// The frame handed to a host function that fills it is writable for the call only: a frame
// the function keeps turns read-only once it returns, like every later view of the buffer.
// GIL held for its whole life.
class LentFrame {
public:
    explicit LentFrame(const ImagePtr& image) : frame(ImageOrNone(image, true)) {}
    ~LentFrame() { ReadOnly(); }
    LentFrame(const LentFrame&) = delete;
    LentFrame& operator=(const LentFrame&) = delete;

    const py::object& Get() const { return frame; }

    /// The frame, read-only from now on.
    const py::object& ReadOnly() {
        if (!frame.is_none()) {
            py::detail::array_proxy(frame.ptr())->flags &=
                ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        }
        return frame;
    }

private:
    py::object frame;
};

/// Takes the buffers that an array still views out of `images`, so that the step's Begin or
/// destruction does not give them back to `pool`; each goes back when its last array is
/// dropped. Run thread (or whichever thread begins or destroys the step); no GIL needed.
void HoldBackViewed(ImageList& images, Pool* pool);

/// Arrays alive over `image`. Any thread.
std::size_t ViewCount(const Image* image);

// An image step of the library whose buffers stay out of the pool while arrays view them.
// It is also the frame source of its acquire adapter (its Python object and frame count).
template <class Step>
class ViewedImageStep : public Step, public FrameSource {
public:
    template <class... Args>
    explicit ViewedImageStep(const std::shared_ptr<FrameSourceSlot>& slot, Args&&... args)
        : Step(std::forward<Args>(args)...), slot(slot) {
        slot->source = this;
    }
    ~ViewedImageStep() override { HoldBackViewed(this->images, PoolOf()); }

    bool Begin() override {
        HoldBackViewed(this->images, PoolOf());
        return Step::Begin();
    }

    Pool* PoolOf() const { return this->client ? this->client->GetPool() : nullptr; }

    std::size_t FrameCount() const override { return this->images.size(); }
    py::object PythonObject() const override {
        // The registered Python object of the step (a composite keeps it alive).
        return py::cast(static_cast<const Step*>(this), py::return_value_policy::reference);
    }

private:
    std::shared_ptr<FrameSourceSlot> slot;  // the adapter's, which outlives no step
};

void BindImagePools(py::module_& module);

}  // namespace korvane_python
