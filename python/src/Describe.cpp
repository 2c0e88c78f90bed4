// SPDX-License-Identifier: MIT
#include "Describe.h"

#ifdef KORVANE_PYTHON_DESCRIBE

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include <boost/shared_ptr.hpp>

#include <korvane-seq/describe/Description.h>
#include <korvane-seq/describe/Plan.h>
#include <korvane-seq/describe/SimulatedPanel.h>
#include <korvane-seq/describe/Tree.h>

#include "Callables.h"
#include "Errors.h"
#include "Holder.h"
#include "Lifetime.h"
#include "PythonPanel.h"

namespace korvane_python {

namespace py = pybind11;
namespace kd = korvane::describe;

namespace {

// A loaded description and the figures of its plan without a panel's costs.
struct LoadedDescription {
    // The parameter is moved from first, so the plan is computed from the member. This relies on
    // description being declared before nominalTime. The plan itself is temporary; its time is all
    // that is kept.
    explicit LoadedDescription(kd::Description loaded)
        : description(std::move(loaded)), nominalTime(kd::Plan(description).NominalTime()) {}
    const kd::Description description;
    const std::uint64_t nominalTime;  // milliseconds
};

// The simulated panel of a description; it serves the frame size it was made for.
struct PanelHandle {
    explicit PanelHandle(const kd::Description& description)
        : panel(std::make_shared<kd::SimulatedPanel>(description)),
          width(description.width),
          height(description.height) {}
    std::shared_ptr<kd::SimulatedPanel> panel;
    const unsigned width;
    const unsigned height;
    // Set by ChoosePanel with an atomic exchange; cleared by the tree's destructor, or by Build
    // when construction fails.
    std::atomic<bool> taken{false};  // a built tree uses the panel
};

// The panel a tree is built on: a simulated one, or a Python panel behind its adapter.
struct ChosenPanel {
    std::shared_ptr<PanelHandle> simulated;
    std::unique_ptr<PythonPanel> python;

    // Exactly one of the two pointers is set once ChoosePanel has returned. With neither set, the
    // accessors would dereference a null pointer.
    kd::Panel& Get() const {
        return simulated ? static_cast<kd::Panel&>(*simulated->panel) : *python;
    }
    // The flag lives in the panel's own object, not in this struct, so a reference to it stays
    // valid when the ChosenPanel is moved, for as long as that object has an owner.
    std::atomic<bool>& Taken() const { return simulated ? simulated->taken : python->Base().taken; }
    unsigned Width() const { return simulated ? simulated->width : python->Base().width; }
    unsigned Height() const { return simulated ? simulated->height : python->Base().height; }
};

// A built tree with what it refers to: the description, the panel and the plan. Its
// root's Python object shares its ownership (an aliasing pointer), so the tree lives as
// long as any Python reference to either.
struct BuiltTree {
    // Members are initialized in declaration order, which this constructor depends on: the plan
    // needs the description and the panel's costs, and the tree needs the panel. The parameter
    // named loaded is already moved from when the plan is made, hence this->loaded. Destruction
    // runs the other way, so the tree is gone before the panel it refers to.
    BuiltTree(std::shared_ptr<const LoadedDescription> loaded, ChosenPanel chosen)
        : loaded(std::move(loaded)),
          panel(std::move(chosen)),
          plan(this->loaded->description, panel.Get().Costs()),
          tree(this->loaded->description, panel.Get()) {
        // Needs both the plan and the finished tree, so it cannot move into the initializer list.
        tree.SeedEstimates(plan);
        if (panel.python) {
            panel.python->Attach(tree);
        }
    }
    // The body runs before any member is destroyed, so a Python panel is closed while the tree it
    // was attached to still exists.
    ~BuiltTree() {
        if (panel.python) {
            panel.python->Close();
        }
        panel.Taken() = false;
    }
    // A copy would hold a tree that refers to the other object's panel, and two destructors would
    // close and release the same panel.
    BuiltTree(const BuiltTree&) = delete;
    BuiltTree& operator=(const BuiltTree&) = delete;
    std::shared_ptr<const LoadedDescription> loaded;
    ChosenPanel panel;
    kd::Plan plan;
    kd::Tree tree;
    // Set by the first call of Run and not reset afterwards, even when that run fails.
    std::atomic<bool> used{false};  // run() was called: the recorder counts one run
    // The collector's view of a Python panel (TraverseTree). GIL held for all three.
    std::shared_ptr<py::object> rootObject;  // a weak reference to the root's Python object
    unsigned long decidedIn = 0;             // the collection the decision was made in
    // The answer TraverseTree worked out for the collection in decidedIn, reused when the same
    // collection comes back to this object.
    bool panelReported = false;
};

// How a run ended, with what a Python panel raised (None when nothing did).
struct RunEnding : kd::Ending {
    // Null until Run fills it in; the error property turns null into None. Copying or dropping it
    // changes a Python reference count and so needs the GIL.
    py::object error;
};

// The tree's destructor joins the x-ray steps' workers: never with the GIL held.
struct DeleteTreeWithoutGil {
    void operator()(BuiltTree* built) const {
        // The last owner may let go on a thread with or without the GIL. Python is asked about the
        // GIL only while it is initialized. A worker still inside a prepare function needs the GIL
        // to finish, so joining it with the GIL held would deadlock.
        if (Py_IsInitialized() && PyGILState_Check()) {
            // Must outlive the delete: the GIL comes back at the end of this block, after the
            // workers have been joined.
            ReleasedGil nogil;
            delete built;
        } else {
            delete built;
        }
    }
};

[[noreturn]] void RaiseDescriptionError(const kd::DescriptionError& error) {
    // The exception class is defined in Python, so it is looked up by name and called like any
    // Python class, with the text and the position as separate arguments. Needs the GIL.
    const py::object type = py::module_::import("korvane_seq._describe").attr("DescriptionError");
    const py::object value = type(error.what(), error.source(), error.line(), error.column(),
                                  error.where(), error.message());
    // Sets the exception as Python's current error; the C++ exception thrown next picks it up from
    // there and carries it to the caller.
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

std::shared_ptr<const LoadedDescription> LoadText(const std::string& text,
                                                  const std::string& source) {
    try {
        // Loading touches no Python object, so other Python threads may run meanwhile. Being local
        // to the try block, the guard takes the GIL back during unwinding, before the handler
        // builds a Python exception.
        const ReleasedGil nogil;
        return std::make_shared<const LoadedDescription>(kd::Load(text, source));
    } catch (const kd::DescriptionError& error) {
        RaiseDescriptionError(error);
    }
}

// Counts the descendants of step, not step itself, and adds to what the caller passes in, so both
// results must start empty. A root with one list that holds two x-ray steps gives 3 steps: one of
// the list's kind and two of the x-ray kind.
void CountKinds(const kd::StepDescription& step, std::map<std::string, unsigned>& kinds,
                unsigned& steps) {
    for (const kd::StepDescription& child : step.steps) {
        ++kinds[kd::KindName(child.kind)];
        ++steps;
        CountKinds(child, kinds, steps);
    }
}

std::string Seconds(std::uint64_t milliseconds) {
    std::ostringstream text;
    // Three significant digits in the default format, not three decimals: 1500 ms gives "1.5 s"
    // and 12345 ms gives "12.3 s".
    text.precision(3);
    text << static_cast<double>(milliseconds) / 1000.0 << " s";
    return text.str();
}

std::string KindsText(const kd::Description& description) {
    std::map<std::string, unsigned> kinds;
    unsigned steps = 0;
    CountKinds(description.root, kinds, steps);
    std::string text = std::to_string(steps) + (steps == 1 ? " step" : " steps");
    // The first kind opens the parenthesis and the later ones get a comma. The map is sorted by
    // name, so two x-ray steps and a time grid give "3 steps (1 timeGrid, 2 xray)" whatever their
    // order in the description.
    const char* separator = " (";
    for (const auto& [kind, count] : kinds) {
        text += separator + std::to_string(count) + " " + kind;
        separator = ", ";
    }
    // Without any kind no parenthesis was opened, so none is closed: the text is just "0 steps".
    return kinds.empty() ? text : text + ")";
}

void DescribeStep(const kd::StepDescription& step, unsigned depth, std::string& text) {
    for (const kd::StepDescription& child : step.steps) {
        // Children of the root have depth 0 and are indented by two spaces, their children by
        // four. The root itself gets no line.
        text += std::string(2 * std::size_t{depth + 1}, ' ') + kd::KindName(child.kind);
        if (!child.id.empty()) {
            text += " '" + child.id + "'";
        }
        // A length of 1 is left out as the plain case; a length of 3 is written as "x3".
        if (child.length != 1) {
            text += " x" + std::to_string(child.length);
        }
        if (child.process != kd::Process::None) {
            text += std::string(" ") + kd::ProcessName(child.process);
        }
        text += "  (" + child.place + ")\n";
        // Called after the step's own line is complete, so a parent comes before its children and
        // siblings keep the order of the description.
        DescribeStep(child, depth + 1, text);
    }
}

std::string Summary(const LoadedDescription& loaded) {
    const kd::Description& description = loaded.description;
    // The trailing space belongs to the name, so a description without one leaves no double space
    // before the frame size.
    const std::string name = description.name.empty() ? "" : "'" + description.name + "' ";
    return "<Description " + name + std::to_string(description.width) + "x" +
           std::to_string(description.height) + ": " + KindsText(description) + ", " +
           std::to_string(kd::NominalSteps(description.root)) + " leaf runs, nominal " +
           Seconds(loaded.nominalTime) + ">";
}

std::string Describe(const LoadedDescription& loaded) {
    const kd::Description& description = loaded.description;
    std::string text = "Description '" + description.name +
                       "': " + std::to_string(description.width) + " x " +
                       std::to_string(description.height) + " pixels, seed " +
                       std::to_string(description.seed) + "\n";
    text += "  " + KindsText(description) + "\n";
    text += "  " + std::to_string(kd::NominalSteps(description.root)) + " leaf runs in " +
            std::to_string(kd::Rounds(description)) + " round(s), nominal time " +
            Seconds(loaded.nominalTime) + "\n";
    DescribeStep(description.root, 0, text);
    return text;
}

ChosenPanel ChoosePanel(const kd::Description& description, const py::object& panel) {
    ChosenPanel chosen;
    // A panel made here needs neither check below: its size comes from this description, and no
    // other build can reach it, so its flag may stay unset.
    if (panel.is_none()) {
        chosen.simulated = std::make_shared<PanelHandle>(description);
        return chosen;
    }
    if (py::isinstance<PanelHandle>(panel)) {
        // Shares ownership with the Python object, so the panel survives in the tree when the
        // caller drops its own reference.
        chosen.simulated = panel.cast<std::shared_ptr<PanelHandle>>();
    } else if (py::isinstance<PanelBase>(panel)) {
        chosen.python = std::make_unique<PythonPanel>(panel);
    } else {
        throw py::type_error(
            "build() takes a korvane_seq.Panel (a subclass of it) or a SimulatedPanel, not " +
            TypeName(panel));
    }
    // Checked before the panel is claimed, so a panel of the wrong size is refused without being
    // marked as taken.
    if (chosen.Width() != description.width || chosen.Height() != description.height) {
        throw py::value_error(
            "the panel serves frames of " + std::to_string(chosen.Width()) + " x " +
            std::to_string(chosen.Height()) + " pixels; the description needs " +
            std::to_string(description.width) + " x " + std::to_string(description.height));
    }
    // Test and claim are one atomic step: of two builds that reach this line together with the
    // same panel, one gets false and goes on, the other gets true and is refused. From here on a
    // failure has to clear the flag again.
    if (chosen.Taken().exchange(true)) {
        throw py::value_error("the panel already serves another built tree");
    }
    return chosen;
}

boost::shared_ptr<BuiltTree> Build(const std::shared_ptr<const LoadedDescription>& loaded,
                                   const py::object& panel) {
    ChosenPanel chosen = ChoosePanel(loaded->description, panel);
    // Kept for a failure: a new simulated panel has no other owner, a Python panel's flag
    // lives in `panel`.
    const std::shared_ptr<PanelHandle> simulated = chosen.simulated;
    std::atomic<bool>& taken = chosen.Taken();
    BuiltTree* built = nullptr;
    try {
        // Construction can call into a Python panel for its costs, and such calls take the GIL for
        // themselves. As a local of the try block, this guard has the GIL back before the handler
        // runs or the result is returned.
        const ReleasedGil nogil;
        built = new BuiltTree(loaded, std::move(chosen));
    } catch (...) {
        // When the constructor throws, BuiltTree's destructor does not run, so the claim made by
        // ChoosePanel has to be undone here. Otherwise the panel would refuse every later build.
        taken = false;
        throw;
    }
    // The deleter is stored with the shared count, so it also applies when the last owner is the
    // root's aliasing pointer rather than the tree's own.
    return boost::shared_ptr<BuiltTree>(built, DeleteTreeWithoutGil());
}

// What a Python panel raised that ended the run: the SequenceError of the step it failed
// (with the exception as its cause), or the exception itself when no step error came of it
// (process, request_dose). KeyboardInterrupt, SystemExit and the like are raised as they are.
py::object EndingError(const kd::Ending& ending,
                       const std::shared_ptr<py::error_already_set>& cause) {
    // The run ended without a kept Python exception: it completed, stopped, was canceled, or
    // failed for a reason that ErrorText and the code already tell.
    if (!cause) {
        return py::none();
    }
    // A nonzero code means the library's own exception ended the run. The second test sends
    // exceptions outside Python's Exception class, such as KeyboardInterrupt, the same way even
    // when the code is 0.
    if (ending.errorCode != 0 || !py::isinstance(cause->value(), py::handle(PyExc_Exception))) {
        const SequenceException error(ending.errorText,
                                      static_cast<ErrorSequence::Code>(ending.errorCode));
        py::error_already_set raised = SequenceErrorFor(error, cause);
        // An ordinary error is returned as a value for the ending's error property. Anything
        // outside Exception is thrown, so run() raises it and returns no ending.
        if (!raised.matches(PyExc_Exception)) {
            throw std::move(raised);
        }
        return raised.value();
    }
    // Only the exception's value is handed out, so a traceback held beside it has to be attached
    // first or it would be lost to the caller.
    if (cause->trace() && !cause->trace().is_none()) {
        PyException_SetTraceback(cause->value().ptr(), cause->trace().ptr());
    }
    return cause->value();
}

RunEnding Run(BuiltTree& built) {
    // The recorder counts every run of the tree: a second run would report both.
    if (built.used.exchange(true)) {
        throw py::value_error("the tree is running or has run; build it again to run again");
    }
    // Created before the GIL is released and destroyed after it is back, so it covers the whole
    // run as well as the building of the error.
    const RunGuard known(built.tree.Root());
    RunEnding ending;
    std::shared_ptr<py::error_already_set> cause;
    {
        const ReleasedGil nogil;
        // Empties the slot of this thread. An error left over from earlier work on the thread
        // would otherwise be reported as the cause of this run's ending.
        TakeAcquisitionError();
        // Assigns just the base part; the Python error is added below, once the GIL is held again.
        static_cast<kd::Ending&>(ending) = built.tree.Run(built.plan);
        // Read on the same thread that ran the tree, because the slot is thread-local.
        cause = TakeAcquisitionError();
    }
    // May throw, for instance for a KeyboardInterrupt; the ending is then dropped and the tree
    // still counts as used.
    ending.error = EndingError(ending, cause);
    return ending;
}

// A tree built on a Python panel owns a reference to it, which the collector learns of
// whenever every owner of the tree is Python-visible: the tree's own Python object, and
// the root's Python object (which keeps the tree's object in `_korvane_tree`). A run, or
// a list that holds the root, leaves it unreported. Decided once per collection.
extern "C" int TraverseTree(PyObject* self, visitproc visit, void* arg) {
    // Visits what pybind11 knows of the object, such as its attribute dictionary. The collector's
    // protocol requires a nonzero result to be returned at once.
    if (const int result = py::detail::pybind11_traverse(self, visit, arg)) {
        return result;
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    auto holder = instance->get_value_and_holder();
    // The collector can reach the Python object before its C++ part has been set up; there is no
    // tree to look at yet.
    if (!holder.holder_constructed()) {
        return 0;
    }
    BuiltTree& built = *holder.holder<boost::shared_ptr<BuiltTree>>();
    // A simulated panel is plain C++ and holds no Python reference to report.
    if (!built.panel.python) {
        return 0;
    }
    const unsigned long now = ownership::CurrentCollection();
    // The collector visits an object more than once in a collection and needs the same answer each
    // time. The use count can change in between, since threads without the GIL also copy and drop
    // owners, so the first answer is kept.
    if (built.decidedIn != now) {
        built.decidedIn = now;
        // A weak reference whose object has died yields None. Being weak, it tells whether the
        // root's Python object exists without keeping it alive.
        const bool rootAlive =
            built.rootObject && PyWeakref_GetObject(built.rootObject->ptr()) != Py_None;
        const long owners = 1 + (rootAlive ? 1 : 0);
        // With the root's object alive, two owners are expected: the tree's holder and the root's
        // aliasing pointer. A use count of 3 means an owner the collector cannot see, such as a
        // C++ list holding the root. The panel's reference then stays unreported, so the collector
        // takes the panel as used from outside and keeps it.
        built.panelReported = holder.holder<boost::shared_ptr<BuiltTree>>().use_count() == owners;
    }
    if (built.panelReported) {
        // The macro uses the parameters visit and arg by name and returns from this function when
        // the visitor gives a nonzero result.
        Py_VISIT(built.panel.python->Object());
    }
    return 0;
}

std::string EndingRepr(const kd::Ending& ending) {
    std::string text = std::string("<RunEnding ") + kd::OutcomeName(ending.outcome) + ": " +
                       std::to_string(ending.runs) + " runs, " + std::to_string(ending.frames) +
                       " frames";
    // Decided by the text, not the code: an exception without a library code is still shown, with
    // error 0.
    if (!ending.errorText.empty()) {
        text += ", error " + std::to_string(ending.errorCode) + " '" + ending.errorText + "'";
    }
    return text + ">";
}

// The class has no constructor for Python and no setters, so instances come from _load_text and do
// not change afterwards. This is what allows use from any thread.
void BindDescription(py::module_& module) {
    py::class_<LoadedDescription, std::shared_ptr<LoadedDescription>>(
        module, "Description",
        "A checked sequence description (korvane_seq.load makes one). Immutable; any thread.")
        .def_property_readonly(
            "name", [](const LoadedDescription& d) { return d.description.name; },
            "The description's name; '' when it has none.")
        .def_property_readonly(
            "width", [](const LoadedDescription& d) { return d.description.width; },
            "Frame width in pixels.")
        .def_property_readonly(
            "height", [](const LoadedDescription& d) { return d.description.height; },
            "Frame height in pixels.")
        .def_property_readonly(
            "steps",
            [](const LoadedDescription& d) {
                // Counted afresh at each access, from zero, since CountKinds adds to its
                // arguments.
                std::map<std::string, unsigned> kinds;
                unsigned steps = 0;
                CountKinds(d.description.root, kinds, steps);
                return steps;
            },
            "The number of steps the description declares (the root list not counted).")
        .def_property_readonly(
            "kinds",
            [](const LoadedDescription& d) {
                std::map<std::string, unsigned> kinds;
                unsigned steps = 0;
                CountKinds(d.description.root, kinds, steps);
                return kinds;
            },
            "How many steps of each kind ('xray', 'timeGrid', ...) the description declares.")
        .def_property_readonly(
            "runs", [](const LoadedDescription& d) { return kd::NominalSteps(d.description.root); },
            "The leaf runs the tree makes by its nominal counts.")
        .def_property_readonly(
            "rounds", [](const LoadedDescription& d) { return kd::Rounds(d.description); },
            "1, or the largest number of counts of a counted list.")
        .def_property_readonly(
            "nominal_time",
            [](const LoadedDescription& d) { return static_cast<double>(d.nominalTime) / 1000.0; },
            "Seconds the run takes by the description alone (readout, waits, slots, settling).")
        .def(
            "effective_text",
            [](const LoadedDescription& d) { return kd::EffectiveText(d.description); },
            "The description as JSON text with every default filled in.")
        .def("describe", &Describe, "A few lines: frame size, steps by kind, time, the tree.")
        .def("__repr__", &Summary)
        .def("build", &Build, py::arg("panel") = py::none(),
             "Builds the library's tree of steps on `panel`: a SimulatedPanel, or an instance "
             "of a Panel subclass (by default a new SimulatedPanel of this description). "
             "Blocks while the panel measures its costs (a Panel's costs() is called). A panel "
             "serves one built tree at a time, of the frame size it was made for.");
}

void BindTree(py::module_& module) {
    py::class_<PanelHandle, std::shared_ptr<PanelHandle>>(
        module, "SimulatedPanel",
        "The simulated flat panel and x-ray generator of a description, for Description.build.")
        .def(py::init([](const LoadedDescription& d) {
                 // Making the simulated panel uses no Python object; the argument is kept alive by
                 // the caller for the length of the call.
                 const ReleasedGil nogil;
                 return std::make_shared<PanelHandle>(d.description);
             }),
             py::arg("description"))
        .def_property_readonly(
            "width", [](const PanelHandle& p) { return p.width; }, "Frame width in pixels.")
        .def_property_readonly(
            "height", [](const PanelHandle& p) { return p.height; }, "Frame height in pixels.");

    py::class_<RunEnding>(module, "RunEnding", "How a run of a DescriptionTree ended.")
        .def_property_readonly(
            "outcome", [](const RunEnding& e) { return std::string(kd::OutcomeName(e.outcome)); },
            "'completed', 'stopped', 'canceled', 'failed' or 'incomplete'.")
        .def_readonly("error_text", &kd::Ending::errorText,
                      "The text of the error that ended the run; '' when none did.")
        .def_readonly("error_code", &kd::Ending::errorCode,
                      "Its SequenceError code; 0 for none or another error.")
        .def_readonly("processing_failure", &kd::Ending::processingFailure,
                      "Why the first processing step that failed returned False; '' if none.")
        .def_property_readonly(
            "shortfalls",
            [](const RunEnding& e) {
                py::list list;
                for (const kd::Shortfall& s : e.shortfalls) {
                    // The place and the two counts are copied into a new list at each access, so
                    // changing the list in Python leaves the ending as it is.
                    list.append(py::make_tuple(s.place, s.ran, s.planned));
                }
                return list;
            },
            "(place, ran, planned) of each leaf step that ran fewer times than planned.")
        .def_readonly("runs", &kd::Ending::runs, "Leaf runs made.")
        .def_readonly("frames", &kd::Ending::frames, "Frames read out.")
        .def_readonly("doses_delivered", &kd::Ending::dosesDelivered,
                      "Dose requests the panel answered.")
        .def_property_readonly(
            "error", [](const RunEnding& e) { return e.error ? e.error : py::object(py::none()); },
            "What a Python panel raised that ended the run: the SequenceError of the step it "
            "failed, with the panel's exception (and its traceback) as __cause__, or that "
            "exception itself when it came from process() or request_dose(); None otherwise.")
        .def("__repr__", [](const RunEnding& e) { return EndingRepr(e); });

    py::class_<BuiltTree, boost::shared_ptr<BuiltTree>> tree(
        module, "DescriptionTree", py::dynamic_attr(),
        "The library's tree of steps built from a Description on a panel (Description.build). "
        "run() on one thread at a time; root's control operations from any thread.");
    // Replaces the traverse function pybind11 installed for dynamic attributes; TraverseTree calls
    // that one first. The dynamic_attr option above is needed here, because it makes the type take
    // part in garbage collection at all.
    reinterpret_cast<PyTypeObject*>(tree.ptr())->tp_traverse = &TraverseTree;
    tree.def_property_readonly(
            "root",
            [](const py::object& self) {
                // Taken as a shared pointer, not a reference, because the root's pointer below
                // must share this count.
                const auto built = self.cast<boost::shared_ptr<BuiltTree>>();
                py::object root =
                    py::cast(boost::shared_ptr<SequenceList>(built, &built->tree.Root()));
                if (built->panel.python) {
                    // Gives the collector a path from the root's object to the tree's object, and
                    // through it to the panel. Without it, a cycle that runs through the root
                    // would not be seen as one.
                    py::setattr(root, "_korvane_tree", self);
                    // Lets TraverseTree count the root's object as an owner. It is wrapped by
                    // SharedReference because the tree may be destroyed without the GIL, and
                    // dropping a Python reference needs it.
                    built->rootObject = SharedReference(py::weakref(root));
                }
                return root;
            },
            "The root list: cancel(), the queries, and run_all()/start() for a single round.")
        .def_property_readonly(
            "description", [](const BuiltTree& b) { return b.loaded; }, "The description.")
        .def_property_readonly(
            "nominal_time",
            [](const BuiltTree& b) { return static_cast<double>(b.plan.NominalTime()) / 1000.0; },
            "Seconds the run takes by the description alone.")
        .def_property_readonly(
            "estimated_time", [](const BuiltTree& b) { return b.plan.TotalTime() / 1000.0; },
            "Seconds the run takes with the panel's costs.")
        .def_property_readonly(
            "planned_runs", [](const BuiltTree& b) { return b.plan.TotalRuns(); },
            "Leaf runs planned over every round.")
        .def("run", &Run,
             "Runs every round and tells how the run ended (an outcome, not an exception). "
             "Once per tree (build again to run again). Blocks without the GIL; cancel "
             "with root.cancel() from another thread.");
}

}  // namespace

void BindDescriptions(py::module_& module) {
    BindDescription(module);
    BindPanel(module);
    BindTree(module);
    // The underscore marks it as internal to the package. The source argument is the name that
    // errors report along with line and column.
    module.def("_load_text", &LoadText, py::arg("text"), py::arg("source"));
    // Exports the C++ constant itself, so Python code reads the same limit.
    module.attr("_max_description_bytes") = kd::maxDescriptionBytes;
}

}  // namespace korvane_python

#else

namespace korvane_python {

// With KORVANE_PYTHON_DESCRIBE undefined the function still exists, so its caller compiles and
// links unchanged; the module then has none of the description classes.
void BindDescriptions(pybind11::module_& /*module*/) {}

}  // namespace korvane_python

#endif
