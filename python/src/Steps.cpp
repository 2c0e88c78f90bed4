// SPDX-License-Identifier: MIT
// The step classes as Python classes, with the library's names and arguments. Methods use
// Python's snake_case; each also answers to its C++ name (add_sequence and AddSequence are
// the same function), so code ported from a C++ host reads the same.
#include <string>

#include <pybind11/stl.h>

#include <korvane-seq/korvane-seq.h>

#include "Callables.h"
#include "Holder.h"
#include "Images.h"
#include "Run.h"
#include "Steps.h"

namespace korvane_python {

namespace {

// A step written in Python: run_one, and optionally begin and next, are Python methods.
class PythonStep : public SequenceBase {
public:
    using SequenceBase::SequenceBase;

    bool Begin() override { PYBIND11_OVERRIDE_NAME(bool, SequenceBase, "begin", Begin); }
    bool Next() override { PYBIND11_OVERRIDE_NAME(bool, SequenceBase, "next", Next); }
    bool RunOne() override { PYBIND11_OVERRIDE_PURE_NAME(bool, SequenceBase, "run_one", RunOne); }
};

boost::xtime FromSeconds(double seconds) {
    boost::xtime time;
    time.sec = static_cast<boost::xtime::xtime_sec_t>(seconds);
    double fraction = seconds - static_cast<double>(time.sec);
    if (fraction < 0) {
        --time.sec;
        fraction += 1.0;
    }
    time.nsec = static_cast<boost::xtime::xtime_nsec_t>(fraction * 1e9);
    return time;
}

template <class Function>
boost::function<Function> Optional(py::object callable,
                                   boost::function<Function> (*adapt)(py::object)) {
    if (callable.is_none()) {
        return {};
    }
    return adapt(std::move(callable));
}

// Defines `name` and its C++ spelling `alias` as one function.
template <class Class, class... Rest>
Class& Def(Class& cls, const char* name, const char* alias, Rest&&... rest) {
    cls.def(name, std::forward<Rest>(rest)...);
    cls.attr(alias) = cls.attr(name);
    return cls;
}

typedef py::call_guard<py::gil_scoped_release> NoGil;

void BindBase(py::module_& module) {
    py::class_<SequenceBase, PythonStep, boost::shared_ptr<SequenceBase>> base(
        module, "SequenceBase",
        "The abstract step. Subclass it in Python for a custom leaf step: define run_one "
        "(and, if needed, begin and next), call SequenceBase.__init__(self, length).\n\n"
        "Threads: begin, next, run_one and prepare on the run thread; cancel, resume, reset, "
        "is_stopped and the get_ queries from any thread, without the GIL and without "
        "waiting for a running step. A Python step's methods run on the run thread with the "
        "GIL held.");
    base.def(py::init([](unsigned length) {
                 return boost::shared_ptr<SequenceBase>(new PythonStep(length));
             }),
             py::arg("length"), "A step of `length` repetitions.");
    Def(
        base, "begin", "Begin",
        [](SequenceBase& step) { return WithoutGil([&] { return step.Begin(); }); },
        "Puts the step at repetition 0 and clears its cancellation; False: nothing to run. "
        "Run thread.");
    Def(
        base, "next", "Next",
        [](SequenceBase& step) { return WithoutGil([&] { return step.Next(); }); },
        "Moves to the next repetition; False: finished, or cancelled when is_stopped() is "
        "True. Run thread.");
    Def(
        base, "run_one", "RunOne",
        [](SequenceBase& step) { return WithoutGil([&] { return step.RunOne(); }); },
        "Performs the current repetition; False ends the run with False. Run thread.");
    Def(
        base, "prepare", "Prepare",
        [](SequenceBase& step, double at) {
            return WithoutGil([&] { return step.Prepare(FromSeconds(at)); });
        },
        py::arg("at"),
        "Announces that the next step is due at `at` (seconds since 1970, as time.time()); "
        "returns the lead time in ms the step reserves. Run thread.");
    Def(base, "cancel", "Cancel", &SequenceBase::Cancel, NoGil(),
        "Cancels the step; a waiting step wakes at once. Any thread; never blocks.");
    Def(base, "resume", "Resume", &SequenceBase::Resume, NoGil(),
        "Ends a dose list's wait for the dose announced. Any thread; never blocks.");
    Def(base, "reset", "Reset", &SequenceBase::Reset, NoGil(),
        "Sends a restartable list back to its first repetition. Any thread.");
    Def(base, "get_length", "GetLength", &SequenceBase::GetLength, NoGil(),
        "Number of repetitions. Any thread.");
    Def(base, "get_total_length", "GetTotalLength", &SequenceBase::GetTotalLength, NoGil(),
        "Number of leaf steps of a whole run. Any thread.");
    Def(base, "get_current", "GetCurrent", &SequenceBase::GetCurrent, NoGil(),
        "The current repetition (its length once finished). Any thread.");
    Def(base, "get_total_time", "GetTotalTime", &SequenceBase::GetTotalTime, NoGil(),
        "Estimated time of a whole run in ms. Any thread.");
    Def(base, "get_elapsed_time", "GetElapsedTime", &SequenceBase::GetElapsedTime, NoGil(),
        "Time accounted over the object's life in ms. Any thread.");
    Def(base, "get_nb_steps", "GetNbSteps", &SequenceBase::GetNbSteps, NoGil(),
        "Steps done over the object's life. Any thread.");
    Def(base, "wait", "Wait", &SequenceBase::Wait, NoGil(), py::arg("any_child"),
        "Whether the step takes a time slot of a grid. Any thread.");
    Def(base, "is_stopped", "IsStopped", &SequenceBase::IsStopped, NoGil(),
        "Whether the step was cancelled since its begin. Any thread.");
    Def(base, "set_time_step", "SetTimeStep", &SequenceBase::SetTimeStep, NoGil(),
        py::arg("time_step"), "Seeds the per-repetition time estimate (ms). Any thread.");

    py::class_<SequenceNull, SequenceBase, boost::shared_ptr<SequenceNull>>(
        module, "SequenceNull", "A step that does nothing, `length` times.")
        .def(py::init([](unsigned length) { return MakeStep<SequenceNull>(length); }),
             py::arg("length"), "A step of `length` repetitions that do nothing.");
}

void BindLists(py::module_& module) {
    py::class_<SequenceList, SequenceBase, boost::shared_ptr<SequenceList>> list(
        module, "SequenceList",
        "The generic composite: runs its children in order, `length` times. A restartable "
        "list answers a cancelled child by starting the repetition again.\n\n"
        "Threads: build it (add_sequence) before the run; run_all on the run thread; the "
        "queries and control operations from any thread.");
    list.def(py::init([](unsigned length, bool restartable) {
                 return MakeStep<SequenceList>(length, restartable);
             }),
             py::arg("length"), py::arg("restartable"), "A list repeated `length` times.");
    Def(
        list, "add_sequence", "AddSequence",
        [](SequenceList& self, boost::shared_ptr<SequenceBase> step) {
            if (!step) {
                throw py::type_error("add_sequence needs a step, not None");
            }
            self.AddSequence(step);
        },
        py::arg("step"), py::keep_alive<1, 2>(),
        "Appends a child step; the list keeps it for its whole life. Build time.");
    Def(
        list, "run_all", "RunAll", [](SequenceList& self) { return RunTree(self); },
        "Runs the whole tree: True when it ran to its end, False when a step returned False; "
        "raises SequenceError on a failure. The GIL is released for the whole run; on the "
        "main thread, Ctrl-C cancels the run and raises KeyboardInterrupt once it has "
        "ended.");
    Def(list, "get_spend_time", "GetSpendTime", &SequenceList::GetSpendTime, NoGil(),
        "Estimate of the time spent so far in ms. Any thread.");

    py::class_<SequenceListAll, SequenceList, boost::shared_ptr<SequenceListAll>> all(
        module, "SequenceListAll",
        "A counted list: its children's passes, as many as the current queued count, in one "
        "step.");
    all.def(py::init([](unsigned length, bool restartable) {
                return MakeStep<SequenceListAll>(length, restartable);
            }),
            py::arg("length"), py::arg("restartable"), "A counted list.");
    Def(all, "add_length", "AddLength", &SequenceListAll::AddLength, py::arg("repetitions"),
        "Queues a repetition count. Build time.");
    Def(all, "next_length", "NextLength", &SequenceListAll::NextLength, NoGil(),
        "Takes the next queued count; False when none is left. Between runs.");

    py::class_<SequenceListForGrid, SequenceList, boost::shared_ptr<SequenceListForGrid>> grid(
        module, "SequenceListForGrid",
        "A counted list for a time grid: one pass over its children per step (one slot).");
    grid.def(py::init([](unsigned length, bool restartable) {
                 return MakeStep<SequenceListForGrid>(length, restartable);
             }),
             py::arg("length"), py::arg("restartable"), "A counted list for a grid.");
    Def(grid, "add_length", "AddLength", &SequenceListForGrid::AddLength, py::arg("repetitions"),
        "Queues a repetition count. Build time.");
    Def(grid, "next_length", "NextLength", &SequenceListForGrid::NextLength, NoGil(),
        "Takes the next queued count; False when none is left. Between runs.");
}

void BindGridAndDose(py::module_& module) {
    py::class_<SequenceTimeGrid, SequenceList, boost::shared_ptr<SequenceTimeGrid>> grid(
        module, "SequenceTimeGrid",
        "The time grid: its children's steps on absolute time slots, one pass per interval, "
        "due times announced ahead (prepare).");
    grid.def(py::init([](unsigned length, bool immediateStart, bool restartable) {
                 return MakeStep<SequenceTimeGrid>(length, immediateStart, restartable);
             }),
             py::arg("length"), py::arg("immediate_start"), py::arg("restartable"),
             "A grid of `length` repetitions.");
    Def(grid, "add_time_grid", "AddTimeGrid", &SequenceTimeGrid::AddTimeGrid, py::arg("interval"),
        "Adds a pass whose slots are `interval` ms apart. Build time.");
    Def(
        grid, "set_slot_observer", "SetSlotObserver",
        [](SequenceTimeGrid& self, py::object observer) {
            self.SetSlotObserver(TimePairObserver(std::move(observer), "slot observer"));
        },
        py::arg("observer").none(true),
        "observer(grid_time, start), both in seconds since 1970, is called at each slot on "
        "the run thread with the grid's lock held; None removes it. Build time.");
    Def(
        grid, "prep_xtime", "PrepXTime",
        [](SequenceTimeGrid& self, double from) {
            return WithoutGil([&] { return self.PrepXTime(FromSeconds(from)); });
        },
        py::arg("from_time"), "Announces the next due time from `from_time`. Run thread.");

    py::class_<SequenceDose, SequenceList, boost::shared_ptr<SequenceDose>> dose(
        module, "SequenceDose",
        "The dose list: one pass per dose, each handed to dose_callback(dose) and run once "
        "the host calls resume() (at most 120 s later).");
    dose.def(py::init([](py::object doseCallback, bool restartable) {
                 return MakeStep<SequenceDose>(
                     Optional<void(float)>(std::move(doseCallback), &DoseFunction), restartable);
             }),
             py::arg("dose_callback").none(true), py::arg("restartable"),
             "dose_callback(dose: float) runs on the run thread with the list's lock held; it "
             "may call resume() itself.");
    Def(dose, "add_dose", "AddDose", &SequenceDose::AddDose, py::arg("dose"),
        "Adds a dose (µGy). Build time.");
    Def(dose, "get_current_dose", "GetCurrentDose", &SequenceDose::GetCurrentDose, NoGil(),
        "The dose announced last. Any thread.");
}

typedef ViewedImageStep<SequenceXRay> XRayStep;
typedef ViewedImageStep<SequenceOffset> OffsetStep;

Pool* PoolOfStep(SequenceImage& step) {
    if (XRayStep* xray = dynamic_cast<XRayStep*>(&step)) {
        return xray->PoolOf();
    }
    if (OffsetStep* offset = dynamic_cast<OffsetStep*>(&step)) {
        return offset->PoolOf();
    }
    return nullptr;
}

void BindImageSteps(py::module_& module) {
    py::class_<SequenceImage, SequenceBase, boost::shared_ptr<SequenceImage>> image(
        module, "SequenceImage",
        "The base of image steps: pooled buffers and the images of the latest run.");
    Def(
        image, "get_image", "GetImage",
        [](SequenceImage& self, unsigned index) {
            ImagePtr found;
            {
                py::gil_scoped_release nogil;
                found = self.GetImage(index);
            }
            return ImageOrNone(found, false);
        },
        py::arg("index"),
        "Image `index` of the latest run as a read-only (height, width) uint16 array that "
        "views the pooled buffer, or None. Between runs or from a callback.");
    image.def_property_readonly(
        "pool", [](SequenceImage& self) { return PoolOfStep(self); },
        py::return_value_policy::reference, "The pool this step borrows its buffers from.");

    py::class_<SequenceXRay, SequenceImage, boost::shared_ptr<SequenceXRay>> xray(
        module, "SequenceXRay",
        "X-ray frames: acquire(frame) fills a writable (height, width) uint16 array on the "
        "run thread; prepare() runs on the step's worker thread `prepare_delay` ms before "
        "each due time.");
    xray.def(py::init([](unsigned length, unsigned width, unsigned height, py::object acquire,
                         py::object prepare, unsigned prepareDelay) {
                 auto acquireFunction =
                     Optional<void(ImagePtr&)>(std::move(acquire), &AcquireFunction);
                 auto prepareFunction = Optional<void()>(std::move(prepare), &PrepareFunction);
                 return boost::shared_ptr<SequenceXRay>(MakeStep<XRayStep>(
                     length, width, height, acquireFunction, prepareFunction, prepareDelay));
             }),
             py::arg("length"), py::arg("width"), py::arg("height"), py::arg("acquire").none(true),
             py::arg("prepare").none(true), py::arg("prepare_delay"),
             "An x-ray step of `length` frames.");
    Def(
        xray, "set_preparation_observer", "SetPreparationObserver",
        [](SequenceXRay& self, py::object observer) {
            auto function = TimePairObserver(std::move(observer), "preparation observer");
            py::gil_scoped_release nogil;  // waits for an observer call in progress
            self.SetPreparationObserver(function);
        },
        py::arg("observer").none(true),
        "observer(deadline, called), in seconds since 1970, runs on the worker thread "
        "before each preparation; None removes it. Build time.");

    py::class_<SequenceOffset, SequenceImage, boost::shared_ptr<SequenceOffset>>(
        module, "SequenceOffset",
        "Offset (dark) frames: acquire(frame) fills a writable (height, width) uint16 array.")
        .def(py::init([](unsigned length, unsigned width, unsigned height, py::object acquire) {
                 auto acquireFunction =
                     Optional<void(ImagePtr&)>(std::move(acquire), &AcquireFunction);
                 return boost::shared_ptr<SequenceOffset>(
                     MakeStep<OffsetStep>(length, width, height, acquireFunction));
             }),
             py::arg("length"), py::arg("width"), py::arg("height"), py::arg("acquire").none(true),
             "An offset step of `length` frames.");
}

void BindWaitsAndDummies(py::module_& module) {
    py::class_<SequenceTempo, SequenceBase, boost::shared_ptr<SequenceTempo>>(
        module, "SequenceTempo", "A wait of `seconds` whole seconds per repetition.")
        .def(py::init([](unsigned length, int seconds) {
                 return MakeStep<SequenceTempo>(length, seconds);
             }),
             py::arg("length"), py::arg("seconds"), "A wait repeated `length` times.");

    py::class_<SequenceDelayedTempo, SequenceTempo, boost::shared_ptr<SequenceDelayedTempo>>(
        module, "SequenceDelayedTempo",
        "A wait of what remains of `seconds` after the delay that delay_query() -> int "
        "reports (run thread).")
        .def(py::init([](unsigned length, int seconds, py::object delayQuery) {
                 return MakeStep<SequenceDelayedTempo>(
                     length, seconds, Optional<void(long&)>(std::move(delayQuery), &DelayQuery));
             }),
             py::arg("length"), py::arg("seconds"), py::arg("delay_query").none(true),
             "A shortened wait.");

    py::class_<SequenceDummy, SequenceBase, boost::shared_ptr<SequenceDummy>>(
        module, "SequenceDummy", "Dummy acquisitions: acquire() on the run thread.")
        .def(py::init([](unsigned length, py::object acquire) {
                 return MakeStep<SequenceDummy>(
                     length, Optional<void()>(std::move(acquire), &DummyFunction));
             }),
             py::arg("length"), py::arg("acquire").none(true), "A dummy step.");

    py::class_<SequenceDelayedDummy, SequenceDummy, boost::shared_ptr<SequenceDelayedDummy>>
        delayed(module, "SequenceDelayedDummy",
                "Dummy acquisitions left out of a run while delay_query() -> int stays below "
                "the maximum delay.");
    delayed.def(py::init([](unsigned length, py::object acquire, py::object delayQuery) {
                    return MakeStep<SequenceDelayedDummy>(
                        length, Optional<void()>(std::move(acquire), &DummyFunction),
                        Optional<void(long&)>(std::move(delayQuery), &DelayQuery));
                }),
                py::arg("length"), py::arg("acquire").none(true), py::arg("delay_query").none(true),
                "A delayed dummy step.");
    Def(delayed, "set_maximum_delay_time", "SetMaximumDelayTime",
        &SequenceDelayedDummy::SetMaximumDelayTime, NoGil(), py::arg("maximum_delay_time"),
        "Sets the maximum delay. Any thread.");
}

void BindProcessing(py::module_& module) {
    py::class_<SequenceProcessing, SequenceBase, boost::shared_ptr<SequenceProcessing>>(
        module, "SequenceProcessing",
        "A host processing function as a step: process() -> bool on the run thread; False "
        "ends the run with False.")
        .def(py::init([](unsigned length, py::object process) {
                 return MakeStep<SequenceProcessing>(
                     length, Optional<bool()>(std::move(process), &ProcessFunction));
             }),
             py::arg("length"), py::arg("process").none(true), "A processing step.");

    py::class_<SequenceProcessingImage, SequenceProcessing,
               boost::shared_ptr<SequenceProcessingImage>>
        images(module, "SequenceProcessingImage",
               "process_images(images) -> bool over the images of chosen image steps, each a "
               "read-only (height, width) uint16 array (None for a repetition without one).");
    images.def(
        py::init([](unsigned length, py::object process) {
            return MakeStep<SequenceProcessingImage>(
                length, Optional<bool(ImageList&)>(std::move(process), &ProcessImagesFunction));
        }),
        py::arg("length"), py::arg("process_images").none(true), "A processing step over images.");
    Def(
        images, "add_sequence_image", "AddSequenceImage",
        [](SequenceProcessingImage& self, boost::shared_ptr<SequenceImage> step) {
            if (!step) {
                throw py::type_error("add_sequence_image needs an image step, not None");
            }
            self.AddSequenceImage(step);
        },
        py::arg("step"), py::keep_alive<1, 2>(),
        "Adds an image step whose images each call receives. Build time.");
}

}  // namespace

void BindSteps(py::module_& module) {
    BindBase(module);
    BindLists(module);
    BindGridAndDose(module);
    BindImageSteps(module);
    BindWaitsAndDummies(module);
    BindProcessing(module);
}

}  // namespace korvane_python
