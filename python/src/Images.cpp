// SPDX-License-Identifier: MIT
#include "Images.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

#include <pybind11/stl.h>
#include <utility>
#include <vector>

namespace korvane_python {

namespace {

// Counts the arrays over each buffer and remembers the pool of each buffer held back.
class ViewRegistry {
public:
    static ViewRegistry& Instance() {
        static ViewRegistry* registry = new ViewRegistry();  // used until the process ends
        return *registry;
    }

    // The record keeps one reference to the buffer while any array views it, so that a
    // view costs no allocation of its own.
    void AddView(const ImagePtr& image) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = records.find(image.get());
        if (found == records.end()) {
            found = Insert(image);
        }
        ++found->second.views;
    }

    // The last view of a buffer hands back the record's reference, and with it the pool to
    // give the buffer back to when it was held back (else null). Dropping the reference, or
    // giving the buffer back, is the caller's, outside the lock.
    struct LastView {
        ImagePtr image;
        Pool* heldBackFrom = nullptr;
    };
    LastView RemoveView(const Image* image) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = records.find(image);
        if (found == records.end() || --found->second.views != 0) {
            return LastView();
        }
        LastView last{std::move(found->second.image), found->second.heldBackFrom};
        Erase(found);
        return last;
    }

    void HoldBack(ImageList& images, Pool* pool) {
        if (images.empty() || pool == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // In place, so that the step keeps the room it reserved for its frames.
        const auto kept = std::remove_if(images.begin(), images.end(), [&](const ImagePtr& image) {
            const auto found = records.find(image.get());
            if (found == records.end() || found->second.views == 0) {
                return false;
            }
            found->second.heldBackFrom = pool;
            return true;
        });
        images.erase(kept, images.end());
    }

    std::size_t Views(const Image* image) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = records.find(image);
        return found == records.end() ? 0 : found->second.views;
    }

private:
    struct Record {
        ImagePtr image;  // while views remain
        std::size_t views = 0;
        Pool* heldBackFrom = nullptr;  // lent from this pool, to be released by the last view
    };

    typedef std::unordered_map<const Image*, Record> Records;

    // A buffer is viewed and dropped once a frame: the records' nodes are kept for reuse
    // rather than allocated and freed each time.
    Records::iterator Insert(const ImagePtr& image) {
        if (spare.empty()) {
            return records.emplace(image.get(), Record{image, 0, nullptr}).first;
        }
        Records::node_type node = std::move(spare.back());
        spare.pop_back();
        node.key() = image.get();
        node.mapped() = Record{image, 0, nullptr};
        return records.insert(std::move(node)).position;
    }

    void Erase(Records::iterator record) {
        if (spare.size() < maximumSpare) {
            spare.push_back(records.extract(record));
        } else {
            records.erase(record);
        }
    }

    static constexpr std::size_t maximumSpare = 64;

    std::mutex mutex;
    Records records;                        // guarded by mutex
    std::vector<Records::node_type> spare;  // guarded by mutex
};

const char* const bufferCapsuleName = "korvane_seq.buffer";

// The base object of an array: a capsule over the buffer, whose view it counts.
void DropView(PyObject* capsule) {
    const Image* image = static_cast<Image*>(PyCapsule_GetPointer(capsule, bufferCapsuleName));
    ViewRegistry::LastView last = ViewRegistry::Instance().RemoveView(image);
    if (last.heldBackFrom != nullptr) {
        last.heldBackFrom->Release(std::move(last.image));
    }
}

// A new reference to a capsule over `image`, its view counted.
PyObject* ViewBase(const ImagePtr& image) {
    ViewRegistry::Instance().AddView(image);
    PyObject* capsule = PyCapsule_New(image.get(), bufferCapsuleName, &DropView);
    if (capsule == nullptr) {
        (void)ViewRegistry::Instance().RemoveView(image.get());
        throw py::error_already_set();
    }
    return capsule;
}

}  // namespace

// Made with NumPy's own calls rather than py::array's constructor, which copies the shape
// and strides into vectors and checks its base's type: an array is made once a frame.
py::array ImageArray(const ImagePtr& image, bool writable) {
    const auto& numpy = py::detail::npy_api::get();
    Py_intptr_t shape[2] = {static_cast<Py_intptr_t>(image->height),
                            static_cast<Py_intptr_t>(image->width)};
    Py_intptr_t strides[2] = {shape[1] * static_cast<Py_intptr_t>(sizeof(unsigned short)),
                              static_cast<Py_intptr_t>(sizeof(unsigned short))};
    const int flags = writable ? py::detail::npy_api::NPY_ARRAY_WRITEABLE_ : 0;
    // The descriptor is stolen by the new array.
    auto array = py::reinterpret_steal<py::array>(numpy.PyArray_NewFromDescr_(
        numpy.PyArray_Type_, numpy.PyArray_DescrFromType_(py::detail::npy_api::NPY_USHORT_), 2,
        shape, strides, image->pixels.get(), flags, nullptr));
    if (!array) {
        throw py::error_already_set();
    }
    // Steals the base, and drops it on failure.
    if (numpy.PyArray_SetBaseObject_(array.ptr(), ViewBase(image)) != 0) {
        throw py::error_already_set();
    }
    return array;
}

py::object ImageOrNone(const ImagePtr& image, bool writable) {
    if (!image) {
        return py::none();
    }
    return ImageArray(image, writable);
}

void HoldBackViewed(ImageList& images, Pool* pool) {
    ViewRegistry::Instance().HoldBack(images, pool);
}

std::size_t ViewCount(const Image* image) {
    return ViewRegistry::Instance().Views(image);
}

namespace {

std::vector<Pool*> Pools() {
    std::vector<Pool*> found;
    for (ImagePoolBase* pool : ImagePoolRegistry::Instance().GetPools()) {
        if (pool->GetPixelType() == typeid(unsigned short)) {
            found.push_back(static_cast<Pool*>(pool));
        }
    }
    return found;
}

}  // namespace

void BindImagePools(py::module_& module) {
    py::class_<Pool, std::unique_ptr<Pool, py::nodelete>>(
        module, "ImagePool",
        "The process-wide pool of image buffers of one size (read-only view).\n\n"
        "Threads: any; each property takes the pool's lock for a moment.")
        .def_property_readonly("width", &Pool::GetWidth, "Width of its buffers in pixels.")
        .def_property_readonly("height", &Pool::GetHeight, "Height of its buffers in pixels.")
        .def_property_readonly(
            "dtype", [](const Pool&) { return py::dtype::of<unsigned short>(); },
            "Pixel type of its buffers.")
        .def_property_readonly(
            "buffers", [](const Pool& pool) { return pool.GetBuffers().size(); },
            "Number of buffers the pool owns.")
        .def_property_readonly(
            "in_use", [](const Pool& pool) { return pool.GetInUse().size(); },
            "Number of buffers lent out (to steps, or held for arrays that view them).")
        .def_property_readonly("clients", &Pool::GetClientCount,
                               "Number of entries in the pool's client list.")
        .def("__repr__", [](const Pool& pool) {
            return "<ImagePool " + std::to_string(pool.GetWidth()) + "x" +
                   std::to_string(pool.GetHeight()) +
                   " uint16: " + std::to_string(pool.GetBuffers().size()) + " buffers, " +
                   std::to_string(pool.GetInUse().size()) + " in use>";
        });

    module.def(
        "image_pools", [] { return Pools(); }, py::return_value_policy::reference,
        "The pools of 16-bit buffers that exist, one per image size. Any thread.");
    module.def(
        "image_pool",
        [](unsigned width, unsigned height) -> Pool* {
            for (Pool* pool : Pools()) {
                if (pool->GetWidth() == width && pool->GetHeight() == height) {
                    return pool;
                }
            }
            return nullptr;
        },
        py::arg("width"), py::arg("height"), py::return_value_policy::reference,
        "The pool of 16-bit buffers of this size, or None when no step of that size was "
        "built yet. Any thread.");
}

}  // namespace korvane_python
