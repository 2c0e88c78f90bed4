// SPDX-License-Identifier: MIT
// Only with the description component (see python/CMakeLists.txt).
#ifdef KORVANE_PYTHON_DESCRIBE

#include "PythonPanel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <korvane-seq/SequenceImage.h>

#include "CallbackGil.h"
#include "Lifetime.h"

namespace korvane_python {

namespace kd = korvane::describe;

// Carries a built tree's panel operations over to methods of a Python object and brings the
// results and exceptions back. Frame and Process first find the list element that holds a frame's
// buffer, then take the GIL, lend the pixels as arrays, and afterwards exchange the buffer if a
// view has survived the call. RequestDose numbers its requests in this gate, which the adapter
// shares with the callables it hands out, so that a callable outliving the adapter meets a closed
// gate and not a destroyed tree. BindPanel must have run before any operation, and Attach before a
// frame or process operation, because the buffer search walks the tree.
struct DoseGate {
    std::mutex mutex;
    bool open = true;          // guarded by mutex
    std::uint64_t latest = 0;  // guarded by mutex: the request that counts
};

namespace {

// The panel's method names, interned once when the module is bound; they live as long as
// the process.
struct MethodNames {
    PyObject* offsetFrame = nullptr;
    PyObject* xrayFrame = nullptr;
    PyObject* dummyFrame = nullptr;
    PyObject* prepareGenerator = nullptr;
    PyObject* requestDose = nullptr;
    PyObject* process = nullptr;
    PyObject* costs = nullptr;
};

// Filled by BindPanel with the GIL held and only read afterwards, so the run, worker and building
// threads share it without a lock.
MethodNames names;

// Returns an owned reference that the callers store in `names` and do not release. A failure
// surfaces as the pending Python exception, which ends the module's import.
PyObject* Intern(const char* name) {
    PyObject* interned = PyUnicode_InternFromString(name);
    if (interned == nullptr) {
        throw py::error_already_set();
    }
    return interned;
}

// The buffers of an image step, which SequenceImage keeps for its derived steps.
struct StepBuffers : SequenceImage {
    // The member pointer is formed through the derived class, as C++ demands for protected
    // members, yet its type belongs to SequenceImage. It therefore applies to any image step, and
    // no step has to be a StepBuffers.
    static ImageList& Images(SequenceImage& step) { return step.*(&StepBuffers::images); }
    static Pool* PoolOf(SequenceImage& step) {
        // A step without a client has no pool to exchange buffers with; the null result makes
        // KeepIfViewed leave its buffer where it is.
        const auto& client = step.*(&StepBuffers::client);
        return client ? client->GetPool() : nullptr;
    }
};

// Calls `panel.<method>(arguments...)` without a bound method or an argument tuple.
template <class... Arguments>
py::object CallMethod(PyObject* panel, PyObject* method, const Arguments&... arguments) {
    // Holds borrowed pointers, so the caller's arguments must live until the call returns;
    // temporaries in the calling expression do. The receiver counts as an argument: a frame method
    // with frame and info passes 3.
    PyObject* vector[] = {panel, arguments.ptr()...};
    // The offset flag lets CPython overwrite the first element for the duration of the call, which
    // is allowed here because the array is local and not read again.
    PyObject* result = PyObject_VectorcallMethod(
        method, vector, (1 + sizeof...(Arguments)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// A buffer that an array still views stays out of the pool until its last view goes; the
// step goes on with a copy in another buffer. Run thread, GIL held (no view goes meanwhile).
void KeepIfViewed(ImagePtr& slot, Pool* pool) {
    // The usual case ends here without a copy: nothing kept the array, so the step goes on with
    // the buffer it lent.
    if (pool == nullptr || ViewCount(slot.get()) == 0) {
        return;
    }
    ImagePtr copy = pool->Acquire();
    // The slot's pixel count sets the length, so the pool's buffers must hold at least as many
    // pixels as the one being replaced.
    std::copy_n(slot->pixels.get(), slot->pixelCount, copy->pixels.get());
    // A second owner of the buffer, in the list form HoldBackViewed works on. An empty list
    // afterwards means that the buffer was held back for its views; otherwise the slot keeps it
    // and the spare copy returns to the pool.
    ImageList viewed{slot};
    HoldBackViewed(viewed, pool);
    if (viewed.empty()) {
        // `slot` refers to the element in the step's own list, so this assignment is what makes
        // the step continue with the copy.
        slot = std::move(copy);
    } else {
        pool->Release(copy);
    }
}

// "ValueError: the detector is off" for a Python exception.
std::string ExceptionText(const py::error_already_set& error) {
    const std::string text = py::str(error.value());
    const std::string type = py::str(error.type().attr("__name__"));
    // An exception without a message gives its type alone, so that the reason does not end in a
    // dangling colon: `ValueError()` becomes "ValueError".
    return text.empty() ? type : type + ": " + text;
}

void CheckCost(double value, const char* name) {
    // The finiteness test is needed beside the comparison: NaN < 0 is false, so NaN would
    // otherwise pass. 0 is accepted, -1 and infinity are refused.
    if (!std::isfinite(value) || value < 0) {
        throw py::value_error(std::string("costs().") + name +
                              " must be a finite number of milliseconds >= 0, not " +
                              std::to_string(value));
    }
}

}  // namespace

PanelBase::PanelBase(unsigned width, unsigned height) : width(width), height(height) {
    if (width == 0 || height == 0) {
        throw py::value_error("a panel serves frames of at least 1 x 1 pixels, not " +
                              std::to_string(width) + " x " + std::to_string(height));
    }
}

// `base` points into the Python object, so it is valid just as long as `panel` holds its
// reference. The three Python types are looked up once here, which spares the calls during a run
// an import and an attribute lookup.
PythonPanel::PythonPanel(const py::handle& object)
    : panel(SharedReference(py::reinterpret_borrow<py::object>(object))),
      base(&object.cast<PanelBase&>()),
      gate(std::make_shared<DoseGate>()) {
    const py::module_ types = py::module_::import("korvane_seq._panel");
    frameInfo = SharedReference(types.attr("PanelFrameInfo"));
    receivedFrame = SharedReference(types.attr("ReceivedFrame"));
    processRequest = SharedReference(types.attr("ProcessRequest"));
}

PythonPanel::~PythonPanel() {
    // Closing again after an explicit Close changes nothing. It comes before the members go, so
    // callables still held by Python find the gate closed.
    Close();
}

void PythonPanel::Attach(const kd::Tree& built) {
    // A plain pointer without ownership: the tree must stay alive for as long as frames are served
    // or processed.
    tree = &built;
}

void PythonPanel::Close() {
    // A delivery under way holds this mutex while it calls the tree, so taking it waits for that
    // call. Hence Close must not be called from within a delivery on the same thread: the mutex is
    // not recursive.
    const std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = false;
}

// Tries the step that the frame's information names, then all steps of the tree, since the buffer
// may sit in another step's list. Both passes compare buffer addresses, not contents.
PythonPanel::Slot PythonPanel::SlotOf(const Image* image, unsigned step) const {
    const auto find = [image](const boost::shared_ptr<SequenceBase>& candidate) {
        Slot slot;
        // Steps that keep no images yield null here and so an empty slot, which sends the search
        // on to the next step.
        auto* images = dynamic_cast<SequenceImage*>(candidate.get());
        if (images == nullptr) {
            return slot;
        }
        ImageList& list = StepBuffers::Images(*images);
        for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
            if (entry->get() == image) {
                // The address of the list element, not a copy of the pointer, so that KeepIfViewed
                // can replace the buffer in place. The element must therefore stay put in its list
                // until the operation ends.
                slot.image = &*entry;
                slot.pool = StepBuffers::PoolOf(*images);
                break;
            }
        }
        return slot;
    };
    const auto& steps = tree->Steps();
    // An index past the end is no error; it merely skips the shortcut.
    if (step < steps.size()) {
        if (const Slot slot = find(steps[step]); slot.image != nullptr) {
            return slot;
        }
    }
    for (const auto& candidate : steps) {
        if (const Slot slot = find(candidate); slot.image != nullptr) {
            return slot;
        }
    }
    // Thrown instead of returning an empty slot, so the callers may dereference `slot.image`
    // unchecked.
    throw std::logic_error("a frame's buffer belongs to no image step of the tree");
}

py::object PythonPanel::Info(const kd::FrameInfo& info) const {
    const py::int_ step(info.step);
    const py::int_ index(info.index);
    const py::float_ dose(info.dose);
    const py::float_ time(Seconds(info.time));
    // Borrowed from the four locals above, which keep the objects alive through the call. They are
    // passed by position, so their order must match the parameters of PanelFrameInfo.
    PyObject* arguments[] = {step.ptr(), index.ptr(), dose.ptr(), time.ptr()};
    PyObject* made = PyObject_Vectorcall(frameInfo->ptr(), arguments, 4, nullptr);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

void PythonPanel::Frame(Image& image, const kd::FrameInfo& info, PyObject* method) {
    // Searched before the GIL is taken, as it touches C++ objects alone. An unknown buffer thus
    // fails before any Python code runs.
    const Slot slot = SlotOf(&image, info.step);
    CallbackGil gil;
    try {
        const py::object infoObject = Info(info);
        // The loan ends with the try block, on a return and on a raise alike, so both KeepIfViewed
        // calls below look at the buffer after it is over and find the views that the panel kept.
        const LentFrame frame(*slot.image);
        CallMethod(Object(), method, frame.Get(), infoObject);
    } catch (const py::error_already_set& error) {
        // Kept in addition to the rethrow: the step turns the exception into its own error, and
        // RunOnRunThread later attaches the kept one as the cause.
        KeepAcquisitionError(error);
        // The traceback may keep the frame.
        KeepIfViewed(*slot.image, slot.pool);
        throw;
    }
    KeepIfViewed(*slot.image, slot.pool);
}

void PythonPanel::OffsetFrame(Image& image, const kd::FrameInfo& info) {
    Frame(image, info, names.offsetFrame);
}

void PythonPanel::XRayFrame(Image& image, const kd::FrameInfo& info) {
    Frame(image, info, names.xrayFrame);
}

void PythonPanel::DummyFrame(const kd::FrameInfo& info) {
    // No buffer is lent here, so there is neither a slot to find nor a view to check afterwards.
    CallbackGil gil;
    try {
        CallMethod(Object(), names.dummyFrame, Info(info));
    } catch (const py::error_already_set& error) {
        KeepAcquisitionError(error);
        throw;
    }
}

void PythonPanel::PrepareGenerator(unsigned step, const boost::xtime& frameDue) {
    if (InterpreterEnding()) {
        return;  // the worker must stay joinable: no GIL once the interpreter ends
    }
    CallbackGil gil;
    try {
        CallMethod(Object(), names.prepareGenerator, py::int_(step), py::float_(Seconds(frameDue)));
    } catch (py::error_already_set& error) {
        LogFailedPreparation("the panel's prepare_generator", error);
        throw;
    }
}

// The hand-shake of one dose request, as the Python callable delivered().
class DoseCallable {
public:
    DoseCallable(std::shared_ptr<DoseGate> gate, std::uint64_t request, kd::DoseDelivered delivered)
        : gate(std::move(gate)), request(request), delivered(std::move(delivered)) {}

    // Only the first call of the latest request of a tree that still exists reaches it.
    bool operator()() {
        // Declared before the lock, so the mutex is released before the GIL is taken back. Waiting
        // for the gate with the GIL held could deadlock with a delivery whose call into the tree
        // needs the GIL.
        const ReleasedGil nogil;
        const std::lock_guard<std::mutex> lock(gate->mutex);
        // After requests 1 and 2, `latest` is 2: the callable of request 1 answers False, that of
        // request 2 answers True once and then False, because its function is empty.
        if (!gate->open || gate->latest != request || !delivered) {
            return false;
        }
        const kd::DoseDelivered call = std::move(delivered);
        // A moved-from function has an unspecified value, so it is emptied explicitly. Doing so
        // before the call also means that a call that throws is used up.
        delivered = nullptr;
        // Runs under the gate's mutex, which is what lets Close wait for it. The call must not
        // lead back to RequestDose or Close on this thread, as both lock the same mutex.
        call();
        return true;
    }

private:
    std::shared_ptr<DoseGate> gate;
    const std::uint64_t request;
    kd::DoseDelivered delivered;  // guarded by gate->mutex; empty once called
};

void PythonPanel::RequestDose(unsigned step, float dose, kd::DoseDelivered delivered) {
    std::uint64_t request = 0;
    {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        // Counting up retires the previous callable at once, before Python hears of the new
        // request; the first request is number 1. The lock ends with this block because
        // request_dose may call delivered() before it returns, on this very thread.
        request = ++gate->latest;
    }
    CallbackGil gil;
    try {
        const py::object callable = py::cast(DoseCallable(gate, request, std::move(delivered)));
        CallMethod(Object(), names.requestDose, py::int_(step), py::float_(dose), callable);
    } catch (const py::error_already_set& error) {
        KeepAcquisitionError(error);
        throw;
    }
}

bool PythonPanel::Process(const kd::ProcessRequest& request, std::string& why) {
    std::vector<Slot> slots;
    slots.reserve(request.frames.size());
    for (const kd::ReceivedFrame& received : request.frames) {
        // Keeps the order of `request.frames`, so that index i below pairs a buffer with its
        // information.
        slots.push_back(SlotOf(received.image, received.info.step));
    }
    CallbackGil gil;
    bool done = false;
    try {
        // Local to the try block, so the list's own references to the arrays are gone before the
        // loop at the end counts views; what remains was kept by the panel or by a traceback.
        py::list frames;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            frames.append(
                (*receivedFrame)(ImageArray(*slots[i].image, false), Info(request.frames[i].info)));
        }
        const py::object result =
            CallMethod(Object(), names.process,
                       (*processRequest)(kd::ProcessName(request.process), request.step, frames));
        // The type is tested before the value, so a merely truthy result does not pass for
        // success; it reaches the last branch, which names its type.
        if (result.is_none() || (IsBool(result) && result.cast<bool>())) {
            done = true;
        } else if (IsBool(result)) {
            why = std::string("the panel's process() returned False for ") +
                  kd::ProcessName(request.process);
        } else {
            why = "the panel's process() must return None or a bool, not " + TypeName(result);
        }
    } catch (const py::error_already_set& error) {
        KeepAcquisitionError(error);
        // The exception becomes an answer and is not rethrown; `done` is still false. Raising
        // ValueError("no fit") gives the reason "the panel's process() raised ValueError: no fit".
        why = "the panel's process() raised " + ExceptionText(error);
    }
    // Reached after success and after a Python exception alike, since a panel may have kept an
    // array in either case.
    for (const Slot& slot : slots) {
        KeepIfViewed(*slot.image, slot.pool);
    }
    return done;
}

kd::PanelCosts PythonPanel::Costs() const {
    CallbackGil gil;
    const py::object result = CallMethod(Object(), names.costs);
    // Whatever costs() itself raises passes through unchanged, and so does this TypeError; neither
    // is kept for a run's ending.
    if (!py::isinstance<kd::PanelCosts>(result)) {
        throw py::type_error("the panel's costs() must return a korvane_seq.PanelCosts, not " +
                             TypeName(result));
    }
    const auto costs = result.cast<kd::PanelCosts>();
    // Checked here and not in the constructor of PanelCosts, because its fields stay writable from
    // Python and can change after construction.
    CheckCost(costs.darkFrame, "dark_frame");
    CheckCost(costs.xrayFrame, "xray_frame");
    CheckCost(costs.frameSum, "frame_sum");
    CheckCost(costs.gainFit, "gain_fit");
    CheckCost(costs.defectSearch, "defect_search");
    return costs;
}

namespace {

// Reached when a subclass leaves out a method the tree calls: the lookup then finds the base
// class's stub, which names the missing method. Being noreturn, it lets the stub of process()
// declare a result without returning one.
[[noreturn]] void NotDefined(const py::object& self, const char* method) {
    const std::string text =
        TypeName(self) + " does not define " + method + "(), which this description's tree calls";
    PyErr_SetString(PyExc_NotImplementedError, text.c_str());
    throw py::error_already_set();
}

std::string CostsRepr(const kd::PanelCosts& costs) {
    const auto number = [](double value) {
        // Python's own float text is the shortest that reads back as the same value: 0.1 prints as
        // 0.1, where std::to_string would give 0.100000.
        return py::repr(py::float_(value)).cast<std::string>();
    };
    return "PanelCosts(dark_frame=" + number(costs.darkFrame) +
           ", xray_frame=" + number(costs.xrayFrame) + ", frame_sum=" + number(costs.frameSum) +
           ", gain_fit=" + number(costs.gainFit) + ", defect_search=" + number(costs.defectSearch) +
           ")";
}

// A Python subclass's own traversal visits the instance dictionary already: visited once
// more by pybind11's, it would count as referred to from outside, and a cycle through the
// panel would never be collected.
extern "C" int TraversePanel(PyObject* self, visitproc visit, void* arg) {
    // True for a plain Panel instance, whose dictionary nobody else visits. A Python subclass has
    // CPython's traversal in its type, which calls this function for the base part.
    if (Py_TYPE(self)->tp_traverse == &TraversePanel) {
        return py::detail::pybind11_traverse(self, visit, arg);
    }
    // An instance owns a reference to its heap type, and CPython's subclass traversal leaves
    // reporting it to a base that is a heap type too. Py_VISIT returns from this function when the
    // visitor answers non-zero.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

}  // namespace

void BindPanel(py::module_& module) {
    names.offsetFrame = Intern("offset_frame");
    names.xrayFrame = Intern("xray_frame");
    names.dummyFrame = Intern("dummy_frame");
    names.prepareGenerator = Intern("prepare_generator");
    names.requestDose = Intern("request_dose");
    names.process = Intern("process");
    names.costs = Intern("costs");

    py::class_<kd::PanelCosts>(
        module, "PanelCosts",
        "Milliseconds a Python panel's frames and processing cost on top of what the "
        "description says, for the tree's estimate (Panel.costs).")
        .def(py::init([](double darkFrame, double xrayFrame, double frameSum, double gainFit,
                         double defectSearch) {
                 // Filled by position, so the order must follow the fields of PanelCosts. Values
                 // are not checked at this point.
                 return kd::PanelCosts{darkFrame, xrayFrame, frameSum, gainFit, defectSearch};
             }),
             py::kw_only(), py::arg("dark_frame") = 0.0, py::arg("xray_frame") = 0.0,
             py::arg("frame_sum") = 0.0, py::arg("gain_fit") = 0.0, py::arg("defect_search") = 0.0)
        .def_readwrite("dark_frame", &kd::PanelCosts::darkFrame,
                       "Per offset_frame and dummy_frame.")
        .def_readwrite("xray_frame", &kd::PanelCosts::xrayFrame, "Per xray_frame.")
        .def_readwrite("frame_sum", &kd::PanelCosts::frameSum,
                       "Per frame an offsetMap or gainPoint step receives.")
        .def_readwrite("gain_fit", &kd::PanelCosts::gainFit,
                       "A gainMap step, per distinct dose of the description.")
        .def_readwrite("defect_search", &kd::PanelCosts::defectSearch, "A defectMap step.")
        .def("__repr__", &CostsRepr);

    // Bound without a constructor, so Python code cannot make one; RequestDose creates them
    // through py::cast, which needs this registration.
    py::class_<DoseCallable>(module, "DoseDelivered",
                             "Tells the tree that the generator holds the requested dose "
                             "(Panel.request_dose). Call it once, from any thread; later calls, "
                             "calls for a request a newer one replaced and calls after the tree "
                             "is gone do nothing.")
        .def("__call__", &DoseCallable::operator(),
             "True when this call reached the tree. Gives the GIL up while it does.");

    py::class_<PanelBase> panel(
        module, "Panel", py::dynamic_attr(),
        "A flat panel and x-ray generator written in Python, for Description.build: subclass "
        "it, call Panel.__init__(self, width, height) with the frame size it serves, and "
        "define the methods the description's steps call. Every method but "
        "prepare_generator runs on the run thread; prepare_generator on the x-ray step's "
        "worker thread, concurrently with the run.");
    // Replaces the traversal that py::dynamic_attr installed; TraversePanel still calls that one
    // for plain Panel instances.
    reinterpret_cast<PyTypeObject*>(panel.ptr())->tp_traverse = &TraversePanel;
    panel.def(py::init<unsigned, unsigned>(), py::arg("width"), py::arg("height"))
        .def_property_readonly(
            "width", [](const PanelBase& p) { return p.width; }, "Frame width in pixels.")
        .def_property_readonly(
            "height", [](const PanelBase& p) { return p.height; }, "Frame height in pixels.")
        .def(
            "offset_frame",
            [](const py::object& self, const py::object&, const py::object&) {
                NotDefined(self, "offset_frame");
            },
            py::arg("frame"), py::arg("info"),
            "Fills `frame` (writable for the call) with a dark frame. Raising fails the step "
            "(ERROR_OFFSET_ACQUISITION).")
        .def(
            "xray_frame",
            [](const py::object& self, const py::object&, const py::object&) {
                NotDefined(self, "xray_frame");
            },
            py::arg("frame"), py::arg("info"),
            "Fills `frame` with an x-ray frame at info.dose. Raising fails the step "
            "(ERROR_XRAY_ACQUISITION).")
        .def(
            "dummy_frame",
            [](const py::object& self, const py::object&) { NotDefined(self, "dummy_frame"); },
            py::arg("info"),
            "Reads out a frame and drops it. Raising fails the step "
            "(ERROR_DUMMY_ACQUISITION).")
        .def(
            "prepare_generator",
            [](const py::object& self, const py::object&, const py::object&) {
                NotDefined(self, "prepare_generator");
            },
            py::arg("step"), py::arg("frame_due"),
            "Prepares the generator for the x-ray frame of step `step` due at `frame_due` "
            "(seconds since 1970, as time.time()). Worker thread of the step.")
        .def(
            "request_dose",
            [](const py::object& self, const py::object&, const py::object&, const py::object&) {
                NotDefined(self, "request_dose");
            },
            py::arg("step"), py::arg("dose"), py::arg("delivered"),
            "Asks the generator for `dose` µGy for the dose list `step`; call delivered() "
            "once the generator holds it (from any thread). Should not block.")
        .def(
            "process",
            [](const py::object& self, const py::object&) -> py::object {
                NotDefined(self, "process");
            },
            py::arg("request"),
            "Computes a calibration output from a ProcessRequest. None or True: done; False "
            "or an exception stops the run.")
        .def(
            "costs", [](const py::object&) { return kd::PanelCosts(); },
            "The panel's costs for the estimate; by default none. Called by build().");
}

}  // namespace korvane_python

#endif
