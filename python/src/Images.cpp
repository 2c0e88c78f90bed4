// SPDX-License-Identifier: MIT
#include "Images.h"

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

    void AddView(const Image* image) {
        std::lock_guard<std::mutex> lock(mutex);
        ++records[image].views;
    }

    // Returns the pool to give the buffer back to, when this was its last view and it was
    // held back.
    Pool* RemoveView(const Image* image) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = records.find(image);
        if (found == records.end() || --found->second.views != 0) {
            return nullptr;
        }
        Pool* pool = found->second.heldBackFrom;
        records.erase(found);
        return pool;
    }

    void HoldBack(ImageList& images, Pool* pool) {
        if (images.empty() || pool == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ImageList kept;
        for (ImagePtr& image : images) {
            const auto found = records.find(image.get());
            if (found != records.end() && found->second.views != 0) {
                found->second.heldBackFrom = pool;
            } else {
                kept.push_back(std::move(image));
            }
        }
        images.swap(kept);
    }

    std::size_t Views(const Image* image) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = records.find(image);
        return found == records.end() ? 0 : found->second.views;
    }

private:
    struct Record {
        std::size_t views = 0;
        Pool* heldBackFrom = nullptr;  // lent from this pool, to be released by the last view
    };

    std::mutex mutex;
    std::unordered_map<const Image*, Record> records;  // guarded by mutex
};

// The base object of an array: its own reference to the buffer.
void DropView(void* pointer) {
    ImagePtr* image = static_cast<ImagePtr*>(pointer);
    if (Pool* pool = ViewRegistry::Instance().RemoveView(image->get())) {
        pool->Release(*image);
    }
    delete image;
}

}  // namespace

py::array ImageArray(const ImagePtr& image, bool writable) {
    const py::ssize_t height = image->height, width = image->width;
    ViewRegistry::Instance().AddView(image.get());
    py::capsule base(new ImagePtr(image), &DropView);
    py::array_t<unsigned short> array(
        {height, width},
        {width * py::ssize_t(sizeof(unsigned short)), py::ssize_t(sizeof(unsigned short))},
        image->pixels.get(), base);
    if (!writable) {
        py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    }
    return std::move(array);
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
