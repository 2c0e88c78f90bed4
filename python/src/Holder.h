// SPDX-License-Identifier: MIT
// The holder of every step object shared between Python and the library: the library's own
// boost::shared_ptr, so a step built in Python can be handed to a composite as it is.
#pragma once

#include <pybind11/pybind11.h>
#include <boost/shared_ptr.hpp>

#include <korvane-seq/SequenceBase.h>

#include "Lifetime.h"

PYBIND11_DECLARE_HOLDER_TYPE(T, boost::shared_ptr<T>)

namespace korvane_python {

namespace py = pybind11;

// Deletes a step without the GIL when the deleting thread holds it: an x-ray step's
// destructor joins its worker thread, which may be waiting for the GIL to call the
// preparation function.
struct DeleteWithoutGil {
    template <class T>
    void operator()(T* object) const {
        ownership::Forget(object);
        if (Py_IsInitialized() && PyGILState_Check()) {
            ReleasedGil nogil;
            delete object;
        } else {
            delete object;
        }
    }
};

// Builds a step whose last owner may be Python; the collector learns of its owners.
template <class T, class... Args>
boost::shared_ptr<T> MakeStep(Args&&... args) {
    boost::shared_ptr<T> step(new T(std::forward<Args>(args)...), DeleteWithoutGil());
    // The Python object's value pointer is the step's address: one base chain, no offsets.
    static_assert(std::is_base_of<SequenceBase, T>::value, "a step");
    ownership::Track(step);
    return step;
}

}  // namespace korvane_python
