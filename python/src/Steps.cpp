// SPDX-License-Identifier: MIT
// The step classes as Python classes, with the library's names and arguments. Methods use
// Python's snake_case; instances also answer to the C++ names (root.AddSequence is
// root.add_sequence), so code ported from a C++ host reads the same, while help() lists
// one spelling.
#include <string>

#include <pybind11/stl.h>

#include <korvane-seq/korvane-seq.h>

#include "Callables.h"
#include "Holder.h"
#include "Images.h"
#include "Run.h"
#include "StepBinding.h"
#include "Steps.h"

namespace korvane_python {

// The cast cuts toward zero, so a time before 1970 leaves a negative fraction, which the branch
// moves into the seconds. For -0.25 the seconds start at 0 and the fraction at -0.25; they become
// -1 and 0.75, that is 750000000 ns after second -1. For 12.5 the branch is skipped and the result
// is 12 s and 500000000 ns.
boost::xtime FromSeconds(double seconds) {
    boost::xtime time{};
    time.sec = static_cast<boost::xtime::xtime_sec_t>(seconds);
    double fraction = seconds - static_cast<double>(time.sec);
    if (fraction < 0) {
        --time.sec;
        fraction += 1.0;
    }
    time.nsec = static_cast<boost::xtime::xtime_nsec_t>(fraction * 1e9);
    return time;
}

// Returns the map that belongs to this very class, creating it on the first call. The check reads
// the class's own dictionary because an attribute lookup would also find the base's map, and Def
// would then add a derived class's names to the base.
py::dict CppNames(py::handle cls) {
    // The class's own dictionary (its __dict__ is a read-only proxy of it).
    auto own =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    if (!own.contains("_cpp_names")) {
        // A copy of the inherited names, so a class adds its own without changing its base.
        py::object inherited = py::getattr(cls, "_cpp_names", py::none());
        // The copy is a snapshot: names added to the base afterwards do not reach this class. A
        // base must therefore have all its methods defined before the first Def of a class derived
        // from it.
        py::dict names = inherited.is_none() ? py::dict() : py::dict(inherited.attr("copy")());
        py::setattr(cls, "_cpp_names", names);
        return names;
    }
    return own["_cpp_names"];
}

// Calling CppNames here gives a map of its own even to a class that has no Def, such as
// SequenceNull.
void FinishStepClass(py::handle cls) {
    CppNames(cls);
    ownership::TakePartInCollection(cls);
}

namespace {

// A step written in Python: run_one, and optionally begin and next, are Python methods.
class PythonStep : public SequenceBase {
public:
    using SequenceBase::SequenceBase;

    // Without a Python begin the library's own Begin runs, so a simple step needs only run_one.
    // Next works the same way.
    bool Begin() override {
        bool result = false;
        return Override("begin", result) ? result : SequenceBase::Begin();
    }

    bool Next() override {
        bool result = false;
        return Override("next", result) ? result : SequenceBase::Next();
    }

    // There is no library version to fall back on, so a class without run_one fails here with a
    // RuntimeError when the step is run, not when it is created.
    bool RunOne() override {
        bool result = false;
        if (!Override("run_one", result)) {
            py::pybind11_fail("Tried to call pure virtual function \"SequenceBase::run_one\"");
        }
        return result;
    }

private:
    // Calls the Python method `name` when the class defines one; its result must be a bool,
    // as the library's result is (None would silently end the run).
    bool Override(const char* name, bool& result) {
        // Declared before `gil`, so it is also destroyed after the GIL has been given back.
        const GilGate gate(true);  // for the whole call
        py::gil_scoped_acquire gil;
        // The cast to SequenceBase matters: that is the type registered with pybind11, under which
        // the Python object is found. The lookup also comes back empty when the Python method of
        // the same name is itself the caller, so an override of begin can call
        // SequenceBase.begin(self) and reach the library's version instead of itself.
        const py::function override =
            py::get_override(static_cast<const SequenceBase*>(this), name);
        if (!override) {
            return false;
        }
        // An exception raised by the Python method leaves here as a C++ exception, and `result`
        // keeps its old value.
        const py::object value = override();
        if (!IsBool(value)) {
            throw py::type_error(TypeName(py::cast(static_cast<SequenceBase*>(this))) + "." + name +
                                 " must return a bool, not " + TypeName(value));
        }
        result = value.cast<bool>();
        return true;
    }
};

// The numbers are read by three separate calls, so the text for a running step can mix values from
// different moments. The GIL is back before TypeName touches the Python object.
std::string Describe(const py::handle& self, SequenceBase& step) {
    unsigned length = 0, current = 0, total = 0;
    {
        ReleasedGil nogil;  // the queries never wait, but take nothing under the GIL
        length = step.GetLength();
        current = step.GetCurrent();
        total = step.GetTotalLength();
    }
    return "<" + TypeName(self) + " length=" + std::to_string(length) +
           " current=" + std::to_string(current) + " total_length=" + std::to_string(total) + ">";
}

// These methods go through WithoutGil rather than the NoGil guard because they can run host
// functions: a failure then reaches Python as SequenceError with the Python exception that caused
// it. The calls are virtual, so on a step written in Python they come back through PythonStep,
// which takes the GIL again for the method.
void BindBaseRun(py::class_<SequenceBase, PythonStep, boost::shared_ptr<SequenceBase>>& base) {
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
            // WithoutGil calls the lambda before it returns, so capturing `at` by reference is
            // sound.
            return WithoutGil([&] { return step.Prepare(FromSeconds(at)); });
        },
        py::arg("at"),
        "Announces that the next step is due at `at` (seconds since 1970, as time.time()); "
        "returns the lead time in ms the step reserves. Run thread.");
}

// The guard covers the C++ call itself; arguments are converted before it and the result after it,
// both with the GIL held. Keep NoGil on additions here: a thread that waits for a library lock
// while holding the GIL would block a run thread that holds that lock and needs the GIL for a host
// function.
void BindBaseControl(py::class_<SequenceBase, PythonStep, boost::shared_ptr<SequenceBase>>& base) {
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
}

// Pausing normally comes from another thread than the run's, so these calls also release the GIL,
// which the run thread may need to finish the leaf step under way.
void BindBasePause(py::class_<SequenceBase, PythonStep, boost::shared_ptr<SequenceBase>>& base) {
    Def(base, "pause", "Pause", &SequenceBase::Pause, NoGil(),
        "Holds the run before the next leaf step inside this step begins (one under way "
        "finishes); timed waits inside it keep their remaining time and a time grid shifts "
        "its slots. A pause made between runs holds the next run. Any thread; never "
        "blocks.");
    // `continue` is a Python keyword: the method is continue_, the C++ name Continue.
    Def(base, "continue_", "Continue", &SequenceBase::Continue, NoGil(),
        "Ends the pause: the run goes on where it was held; nothing without a pause. Any "
        "thread; never blocks.");
    Def(base, "is_paused", "IsPaused", &SequenceBase::IsPaused, NoGil(),
        "Whether the step is paused: from pause()'s return to continue_()'s. Any thread.");
    Def(base, "get_paused_time", "GetPausedTime", &SequenceBase::GetPausedTime, NoGil(),
        "Time the step has been paused over its life in ms, the pause in force included. "
        "Any thread.");
}

// Registers the root of the step classes, with PythonStep as the class pybind11 creates for Python
// subclasses. It has to come before the other step classes, which name SequenceBase as their base
// and copy its C++ names.
void BindBase(py::module_& module) {
    py::class_<SequenceBase, PythonStep, boost::shared_ptr<SequenceBase>> base(
        module, "SequenceBase", py::dynamic_attr(),
        "The abstract step. Subclass it in Python for a custom leaf step: define run_one "
        "(and, if needed, begin and next), each returning a bool, and call "
        "SequenceBase.__init__(self, length).\n\n"
        "Threads: begin, next, run_one and prepare on the run thread; cancel, resume, reset, "
        "pause, continue_, is_paused, is_stopped and the get_ queries from any thread, without the "
        "GIL and without "
        "waiting for a running step. A Python step's methods run on the run thread with the "
        "GIL held.");
    // Creates a PythonStep even for a direct SequenceBase(3), as the base is abstract; such a step
    // has no run_one and fails once run. The pointer is converted to the holder type the class was
    // registered with.
    base.def(py::init([](unsigned length) {
                 return boost::shared_ptr<SequenceBase>(MakeStep<PythonStep>(length));
             }),
             py::arg("length"), "A step of `length` repetitions.");
    BindBaseRun(base);
    BindBaseControl(base);
    BindBasePause(base);
    base.def("__repr__",
             [](const py::handle& self) { return Describe(self, self.cast<SequenceBase&>()); });
    // Python calls this only after the normal lookup has failed, so the snake_case names do not
    // pass through it. For root.AddSequence the map gives "add_sequence", and that attribute is
    // then read from the instance. An override in a Python subclass is therefore found under both
    // spellings: step.RunOne gives the subclass's run_one.
    base.def(
        "__getattr__",
        [](const py::handle& self, const std::string& name) -> py::object {
            // Read from the type and not from the instance, where a missing _cpp_names would call
            // __getattr__ again without end. A Python subclass finds the map of the bound class it
            // derives from.
            const py::object names =
                py::getattr(py::type::handle_of(self), "_cpp_names", py::none());
            if (!names.is_none() && names.contains(name)) {
                return self.attr(names[py::str(name)]);
            }
            // It has to be an AttributeError, which is what hasattr and getattr with a default
            // expect for a missing name.
            throw py::attribute_error("'" + TypeName(self) + "' object has no attribute '" + name +
                                      "'");
        },
        py::arg("name"), "Answers the methods' C++ spellings with the methods themselves.");
    // Comes after all the base's definitions, and before SequenceNull takes its copy of the names.
    FinishStepClass(base);

    py::class_<SequenceNull, SequenceBase, boost::shared_ptr<SequenceNull>> null(
        module, "SequenceNull", "A step that does nothing, `length` times.");
    null.def(py::init([](unsigned length) { return MakeStep<SequenceNull>(length); }),
             py::arg("length"), "A step of `length` repetitions that do nothing.");
    FinishStepClass(null);
}

// Appends `step` to `self`'s children; the parent's Python object keeps the child's.
template <class Parent, class Child>
void AddChild(const py::object& self, const py::object& step,
              void (Parent::*add)(boost::shared_ptr<Child>), const char* what) {
    // Checked first because pybind11 would turn None into an empty pointer, which would then be
    // handed to the parent as a child.
    if (step.is_none()) {
        throw py::type_error(std::string(what) + " needs a step, not None");
    }
    // Parent and Child come from the member function passed in, so the same code serves any parent
    // whose add function takes a shared pointer to a step type.
    Parent& parent = self.cast<Parent&>();
    boost::shared_ptr<Child> child = step.cast<boost::shared_ptr<Child>>();
    (parent.*add)(child);
    // The parent's shared pointer keeps the C++ step alive but not its Python object. For a step
    // written in Python that object carries run_one and the instance's attributes, so the link
    // between the Python objects is needed too. It is made after the add, so a child the parent
    // refuses with an exception leaves no link.
    ownership::Link(self, &parent, step, child.get());
}

template <class List>
void DefCountedLength(py::class_<List, SequenceList, boost::shared_ptr<List>>& list) {
    // One definition for both counted lists. Taking the List type as a parameter makes the methods
    // bind to each class itself, since SequenceList is not where they are registered.
    Def(list, "add_length", "AddLength", &List::AddLength, py::arg("repetitions"),
        "Queues a repetition count. Build time.");
    Def(list, "next_length", "NextLength", &List::NextLength, NoGil(),
        "Takes the next queued count; False when none is left. Between runs.");
}

// SequenceList is finished before the two counted lists are created: pybind11 needs the base
// registered first, and their name maps copy AddSequence and RunAll from it.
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
             py::arg("length"), py::arg("restartable") = false, "A list repeated `length` times.");
    // Takes `self` as a Python object, not as a SequenceList&, because AddChild links the Python
    // objects as well as the C++ ones.
    Def(
        list, "add_sequence", "AddSequence",
        [](const py::object& self, const py::object& step) {
            AddChild(self, step, &SequenceList::AddSequence, "add_sequence");
        },
        py::arg("step"), "Appends a child step; the list keeps it for its whole life. Build time.");
    // Has no NoGil guard on purpose: RunTree must be entered with the GIL held and handles its
    // release itself.
    Def(
        list, "run_all", "RunAll",
        [](SequenceList& self, py::object onFrame) { return RunTree(self, std::move(onFrame)); },
        py::arg("on_frame").none(true) = py::none(),
        "Runs the whole tree: True when it ran to its end, False when a step returned False; "
        "raises SequenceError on a failure (Cancelled for a cancel). The GIL is released for "
        "the whole run; on the main thread, Ctrl-C cancels the run and raises "
        "KeyboardInterrupt once it has ended. on_frame(info: FrameInfo) runs on the run thread "
        "after each acquire function; what it raises fails the step as the acquire "
        "function's would.");
    Def(list, "get_spend_time", "GetSpendTime", &SequenceList::GetSpendTime, NoGil(),
        "Estimate of the time spent so far in ms. Any thread.");
    FinishStepClass(list);

    py::class_<SequenceListAll, SequenceList, boost::shared_ptr<SequenceListAll>> all(
        module, "SequenceListAll",
        "A counted list: its children's passes, as many as the current queued count, in one "
        "step.");
    all.def(py::init([](unsigned length, bool restartable) {
                return MakeStep<SequenceListAll>(length, restartable);
            }),
            py::arg("length"), py::arg("restartable") = false, "A counted list.");
    DefCountedLength(all);
    FinishStepClass(all);

    py::class_<SequenceListForGrid, SequenceList, boost::shared_ptr<SequenceListForGrid>> grid(
        module, "SequenceListForGrid",
        "A counted list for a time grid: one pass over its children per step (one slot).");
    grid.def(py::init([](unsigned length, bool restartable) {
                 return MakeStep<SequenceListForGrid>(length, restartable);
             }),
             py::arg("length"), py::arg("restartable") = false, "A counted list for a grid.");
    DefCountedLength(grid);
    FinishStepClass(grid);
}

// The grid derives from SequenceList, so children are added with add_sequence and the run is
// started with run_all, both inherited.
void BindGrid(py::module_& module) {
    py::class_<SequenceTimeGrid, SequenceList, boost::shared_ptr<SequenceTimeGrid>> grid(
        module, "SequenceTimeGrid",
        "The time grid: its children's steps on absolute time slots, one pass per interval, "
        "due times announced ahead (prepare).");
    grid.def(py::init([](unsigned length, bool immediateStart, bool restartable) {
                 return MakeStep<SequenceTimeGrid>(length, immediateStart, restartable);
             }),
             py::arg("length"), py::arg("immediate_start"), py::arg("restartable") = false,
             "A grid of `length` repetitions.");
    Def(grid, "add_time_grid", "AddTimeGrid", &SequenceTimeGrid::AddTimeGrid, py::arg("interval"),
        "Adds a pass whose slots are `interval` ms apart. Build time.");
    // The observer is recorded under its role after it has been set, so one that is refused with
    // an exception is not recorded as owned. The record is needed because Python's collector
    // cannot look inside a C++ function object.
    Def(
        grid, "set_slot_observer", "SetSlotObserver",
        [](SequenceTimeGrid& self, const py::object& observer) {
            self.SetSlotObserver(TimePairObserver(observer, "slot observer"));
            ownership::Own(&self, "slot observer", observer);
        },
        py::arg("observer").none(true),
        "observer(grid_time, start), both in seconds since 1970, is called at each slot on "
        "the run thread with the grid's lock held; None removes it. Build time.");
    // Uses WithoutGil as prepare does: announcing a due time can reach host functions in the
    // children, and their failures need translating.
    Def(
        grid, "prep_xtime", "PrepXTime",
        [](SequenceTimeGrid& self, double from) {
            return WithoutGil([&] { return self.PrepXTime(FromSeconds(from)); });
        },
        py::arg("from_time"), "Announces the next due time from `from_time`. Run thread.");
    FinishStepClass(grid);
}

// As with the grid, children and the run itself come from SequenceList; this class adds the doses
// and the handshake with the host. A pass starts by announcing its dose and goes on after
// resume(), which is bound on SequenceBase.
void BindDose(py::module_& module) {
    py::class_<SequenceDose, SequenceList, boost::shared_ptr<SequenceDose>> dose(
        module, "SequenceDose",
        "The dose list: one pass per dose, each handed to dose_callback(dose) and run once "
        "the host calls resume() (at most 120 s later).");
    // The step is made first, as the ownership record is kept by its address. A callback usually
    // refers back to the list in order to call resume(), which forms a cycle; the record lets the
    // collector see it. With None the step gets an empty function.
    dose.def(py::init([](const py::object& doseCallback, bool restartable) {
                 return OwnCallable(
                     MakeStep<SequenceDose>(Optional(doseCallback, &DoseFunction), restartable),
                     "dose callback", doseCallback);
             }),
             py::arg("dose_callback").none(true), py::arg("restartable") = false,
             "dose_callback(dose: float) runs on the run thread with the list's lock held; it "
             "may call resume() itself.");
    Def(dose, "add_dose", "AddDose", &SequenceDose::AddDose, py::arg("dose"),
        "Adds a dose (µGy). Build time.");
    Def(dose, "get_current_dose", "GetCurrentDose", &SequenceDose::GetCurrentDose, NoGil(),
        "The dose announced last. Any thread.");
    Def(dose, "get_timeout_left", "GetTimeoutLeft", &SequenceDose::GetTimeoutLeft, NoGil(),
        "Time left in ms before the wait for resume() under way times out; it stands still "
        "in a pause; 120000 outside a wait. Any thread.");
    FinishStepClass(dose);
}

}  // namespace

// The order follows inheritance: SequenceBase first, then SequenceList, then the grid and the dose
// list derived from it. Moving a class ahead of its base makes the import fail, as pybind11
// refuses a base it does not know yet.
void BindSteps(py::module_& module) {
    BindBase(module);
    BindLists(module);
    BindGrid(module);
    BindDose(module);
    BindImageSteps(module);
    BindWaitsAndDummies(module);
    BindProcessing(module);
}

}  // namespace korvane_python
