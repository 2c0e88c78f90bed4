// SPDX-License-Identifier: MIT
// The leaf steps as Python classes: image steps, waits, dummies and processing steps.
#include <string>

#include <pybind11/stl.h>

#include <korvane-seq/korvane-seq.h>

#include "Callables.h"
#include "Holder.h"
#include "Images.h"
#include "Run.h"
#include "StepBinding.h"

namespace korvane_python {

// Runs in the factories below before a step is built, so a bad size never reaches the buffer code.
// A zero side is refused here with a ValueError that names both sides.
void CheckFrameSize(unsigned width, unsigned height) {
    if (width == 0 || height == 0) {
        throw py::value_error("a frame needs a width and a height of at least 1 pixel, not " +
                              std::to_string(width) + " x " + std::to_string(height));
    }
    // Called for its check alone; the product is dropped. pybind11 turns the std::length_error
    // into a ValueError too, so Python callers meet one exception type for both kinds of bad size.
    ImageAcquisition<unsigned short>::CheckedPixelCount(width, height);  // std::length_error
}

namespace {

// None gives an empty function, so the step itself has to cope with having nothing to call.
// Otherwise the adapter takes the slot as well: it is built before the step exists, and the
// ViewedImageStep constructor later writes itself into that same slot as the frame source.
boost::function<void(ImagePtr&)> AcquireOrNone(const py::object& acquire,
                                               const std::shared_ptr<FrameSourceSlot>& slot) {
    if (acquire.is_none()) {
        return {};
    }
    return AcquireFunction(acquire, slot);
}

// The classes that are really instantiated. Python sees them as SequenceXRay and SequenceOffset,
// while the wrapper keeps buffers that arrays still view out of the pool at Begin and on
// destruction.
typedef ViewedImageStep<SequenceXRay> XRayStep;
typedef ViewedImageStep<SequenceOffset> OffsetStep;

// SequenceImage offers no way to the pool here, so the two wrapper types are tried in turn. The
// result is null for any other image step, and also for a wrapped step that has no client. A new
// wrapped image step needs its own branch, or its pool reads as None and its repr lacks the frame
// size.
Pool* PoolOfStep(SequenceImage& step) {
    if (XRayStep* xray = dynamic_cast<XRayStep*>(&step)) {
        return xray->PoolOf();
    }
    if (OffsetStep* offset = dynamic_cast<OffsetStep*>(&step)) {
        return offset->PoolOf();
    }
    return nullptr;
}

// A step of 10 images at position 3 with a 640 by 480 pool gives "length=10 current=3
// frame=640x480" after the type name. The frame part is width first, the reverse of the (height,
// width) array shape, and is left out when there is no pool.
std::string DescribeImageStep(const py::handle& self, SequenceImage& step) {
    std::string text = "<" + TypeName(self) + " length=" + std::to_string(step.GetLength()) +
                       " current=" + std::to_string(step.GetCurrent());
    if (Pool* pool = PoolOfStep(step)) {
        text +=
            " frame=" + std::to_string(pool->GetWidth()) + "x" + std::to_string(pool->GetHeight());
    }
    return text + ">";
}

// The class gets no constructor, so Python code meets it as a base class and not as something to
// create.
void BindImageBase(py::module_& module) {
    py::class_<SequenceImage, SequenceBase, boost::shared_ptr<SequenceImage>> image(
        module, "SequenceImage",
        "The base of image steps: pooled buffers and the images of the latest run.");
    Def(
        image, "get_image", "GetImage",
        [](SequenceImage& self, unsigned index) {
            // Declared outside the inner block so that the buffer found without the GIL is still
            // held when the array is made from it.
            ImagePtr found;
            {
                // The block ends before ImageOrNone, which creates Python objects and needs the
                // GIL back.
                ReleasedGil nogil;
                found = self.GetImage(index);
            }
            return ImageOrNone(found, false);
        },
        py::arg("index"),
        "Image `index` of the latest run as a read-only (height, width) uint16 array that "
        "views the pooled buffer, or None. Between runs or from a callback.");
    // With the reference policy Python does not take ownership of the pool and never deletes it. A
    // null pointer arrives in Python as None.
    image.def_property_readonly(
        "pool", [](SequenceImage& self) { return PoolOfStep(self); },
        py::return_value_policy::reference, "The pool this step borrows its buffers from.");
    image.def("__repr__", [](const py::handle& self) {
        return DescribeImageStep(self, self.cast<SequenceImage&>());
    });
    FinishStepClass(image);
}

}  // namespace

// The base comes first because pybind11 refuses to register a class whose C++ base it does not
// know yet.
void BindImageSteps(py::module_& module) {
    BindImageBase(module);

    py::class_<SequenceXRay, SequenceImage, boost::shared_ptr<SequenceXRay>> xray(
        module, "SequenceXRay",
        "X-ray frames: acquire(frame) fills a (height, width) uint16 array on the run thread "
        "(writable during the call, read-only afterwards); prepare() runs on the step's "
        "worker thread `prepare_delay` ms before the due time a grid announces.");
    xray.def(
        py::init([](unsigned length, unsigned width, unsigned height, const py::object& acquire,
                    const py::object& prepare, unsigned prepareDelay) {
            CheckFrameSize(width, height);
            // One slot shared by two parties: the acquire adapter reads the step from it, and the
            // step's constructor fills it. Separate slots would leave the adapter without a frame
            // source.
            auto slot = std::make_shared<FrameSourceSlot>();
            // Held as a pointer to the bound class, the holder type registered above, although the
            // object is an XRayStep.
            boost::shared_ptr<SequenceXRay> step =
                MakeStep<XRayStep>(slot, length, width, height, AcquireOrNone(acquire, slot),
                                   Optional(prepare, &PrepareFunction), prepareDelay);
            OwnCallable(step, "acquire", acquire);
            return OwnCallable(step, "prepare", prepare);
        }),
        py::arg("length"), py::arg("width"), py::arg("height"), py::arg("acquire").none(true),
        py::arg("prepare").none(true) = py::none(), py::arg("prepare_delay") = 0u,
        "An x-ray step of `length` frames.");
    Def(
        xray, "set_preparation_observer", "SetPreparationObserver",
        [](SequenceXRay& self, const py::object& observer) {
            // Built with the GIL held, since it wraps a Python object, and declared outside the
            // inner block so that this copy is also destroyed with the GIL held.
            auto function = TimePairObserver(observer, "preparation observer");
            {
                // Waiting with the GIL held would deadlock, because the Python observer being
                // waited for needs the GIL to finish.
                ReleasedGil nogil;  // waits for an observer call in progress
                self.SetPreparationObserver(function);
            }
            // The registry compares roles by address, not by text, so a second call replaces the
            // first entry because it passes this same literal. For None the old entry is removed
            // and nothing is added.
            ownership::Own(&self, "preparation observer", observer);
        },
        py::arg("observer").none(true),
        "observer(deadline, called), in seconds since 1970, runs on the worker thread "
        "before each preparation; None removes it. Build time.");
    FinishStepClass(xray);

    py::class_<SequenceOffset, SequenceImage, boost::shared_ptr<SequenceOffset>> offset(
        module, "SequenceOffset",
        "Offset (dark) frames: acquire(frame) fills a (height, width) uint16 array (writable "
        "during the call, read-only afterwards).");
    offset.def(
        py::init([](unsigned length, unsigned width, unsigned height, const py::object& acquire) {
            CheckFrameSize(width, height);
            auto slot = std::make_shared<FrameSourceSlot>();
            // The conversion to the bound class's pointer happens before OwnCallable, so the
            // factory hands back the registered holder type.
            return OwnCallable(boost::shared_ptr<SequenceOffset>(MakeStep<OffsetStep>(
                                   slot, length, width, height, AcquireOrNone(acquire, slot))),
                               "acquire", acquire);
        }),
        py::arg("length"), py::arg("width"), py::arg("height"), py::arg("acquire").none(true),
        "An offset step of `length` frames.");
    FinishStepClass(offset);
}

// Each delayed class is registered after the plain class it derives from, which pybind11 requires.
void BindWaitsAndDummies(py::module_& module) {
    py::class_<SequenceTempo, SequenceBase, boost::shared_ptr<SequenceTempo>> tempo(
        module, "SequenceTempo", "A wait of `seconds` whole seconds per repetition.");
    // The wait applies to every repetition: length 3 with 2 seconds waits 6 seconds in all.
    tempo.def(py::init([](unsigned length, int seconds) {
                  return MakeStep<SequenceTempo>(length, seconds);
              }),
              py::arg("length"), py::arg("seconds"), "A wait repeated `length` times.");
    FinishStepClass(tempo);

    py::class_<SequenceDelayedTempo, SequenceTempo, boost::shared_ptr<SequenceDelayedTempo>>
        delayedTempo(module, "SequenceDelayedTempo",
                     "A wait of what remains of `seconds` after the delay that delay_query() -> "
                     "int reports (run thread).");
    delayedTempo.def(py::init([](unsigned length, int seconds, const py::object& delayQuery) {
                         return OwnCallable(MakeStep<SequenceDelayedTempo>(
                                                length, seconds, Optional(delayQuery, &DelayQuery)),
                                            "delay query", delayQuery);
                     }),
                     py::arg("length"), py::arg("seconds"), py::arg("delay_query").none(true),
                     "A shortened wait.");
    FinishStepClass(delayedTempo);

    py::class_<SequenceDummy, SequenceBase, boost::shared_ptr<SequenceDummy>> dummy(
        module, "SequenceDummy", "Dummy acquisitions: acquire() on the run thread.");
    // No frame slot is needed, as this acquire function receives no buffer.
    dummy.def(py::init([](unsigned length, const py::object& acquire) {
                  return OwnCallable(
                      MakeStep<SequenceDummy>(length, Optional(acquire, &DummyFunction)), "acquire",
                      acquire);
              }),
              py::arg("length"), py::arg("acquire").none(true), "A dummy step.");
    FinishStepClass(dummy);

    py::class_<SequenceDelayedDummy, SequenceDummy, boost::shared_ptr<SequenceDelayedDummy>>
        delayed(module, "SequenceDelayedDummy",
                "Dummy acquisitions left out of a run while delay_query() -> int stays below "
                "the maximum delay.");
    delayed.def(
        py::init([](unsigned length, const py::object& acquire, const py::object& delayQuery) {
            // Kept in a variable because two callables have to be recorded for the one step, under
            // different roles so that neither entry replaces the other.
            auto step = MakeStep<SequenceDelayedDummy>(length, Optional(acquire, &DummyFunction),
                                                       Optional(delayQuery, &DelayQuery));
            OwnCallable(step, "acquire", acquire);
            return OwnCallable(step, "delay query", delayQuery);
        }),
        py::arg("length"), py::arg("acquire").none(true), py::arg("delay_query").none(true),
        "A delayed dummy step.");
    // Bound directly: it takes no Python callable, so there is nothing to adapt or to record for
    // the garbage collector.
    Def(delayed, "set_maximum_delay_time", "SetMaximumDelayTime",
        &SequenceDelayedDummy::SetMaximumDelayTime, NoGil(), py::arg("maximum_delay_time"),
        "Sets the maximum delay. Any thread.");
    FinishStepClass(delayed);
}

void BindProcessing(py::module_& module) {
    py::class_<SequenceProcessing, SequenceBase, boost::shared_ptr<SequenceProcessing>> processing(
        module, "SequenceProcessing",
        "A host processing function as a step: process() -> bool on the run thread; False "
        "ends the run with False.");
    processing.def(py::init([](unsigned length, const py::object& process) {
                       return OwnCallable(MakeStep<SequenceProcessing>(
                                              length, Optional(process, &ProcessFunction)),
                                          "process", process);
                   }),
                   py::arg("length"), py::arg("process").none(true), "A processing step.");
    FinishStepClass(processing);

    py::class_<SequenceProcessingImage, SequenceProcessing,
               boost::shared_ptr<SequenceProcessingImage>>
        images(module, "SequenceProcessingImage",
               "process_images(images) -> bool over the images of chosen image steps, each a "
               "read-only (height, width) uint16 array (None for a repetition without one).");
    // Differs from its base class in the adapter: ProcessImagesFunction passes the images on,
    // where ProcessFunction calls without arguments.
    images.def(py::init([](unsigned length, const py::object& process) {
                   return OwnCallable(MakeStep<SequenceProcessingImage>(
                                          length, Optional(process, &ProcessImagesFunction)),
                                      "process", process);
               }),
               py::arg("length"), py::arg("process_images").none(true),
               "A processing step over images.");
    // Both arguments are taken as Python objects, because Link stores the child object in a list
    // on the parent object.
    Def(
        images, "add_sequence_image", "AddSequenceImage",
        [](const py::object& self, const py::object& step) {
            // pybind11 would cast None to an empty pointer without complaint, so it has to be
            // refused before the cast.
            if (step.is_none()) {
                throw py::type_error("add_sequence_image needs an image step, not None");
            }
            SequenceProcessingImage& parent = self.cast<SequenceProcessingImage&>();
            // An object that is not an image step fails here, before the parent is changed.
            auto child = step.cast<boost::shared_ptr<SequenceImage>>();
            parent.AddSequenceImage(child);
            // Follows the add, so a failed add leaves no link. The link keeps the child's Python
            // object alive and counts one parent. The collector sees a step's callables only while
            // its owning pointers number 1 plus its links: a child held once by each of two
            // parents has 3 = 1 + 2. A stored pointer without a link would hide them.
            ownership::Link(self, &parent, step, child.get());
        },
        py::arg("step"), "Adds an image step whose images each call receives. Build time.");
    FinishStepClass(images);
}

}  // namespace korvane_python
